// Tests of the available CPU count: the cgroup file parsers and the live value.
#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/cpu_count.hpp"

namespace {

using tarvolt::CgroupPaths;
using Limit = std::optional<std::size_t>;

// A nullopt here covers both "max", where no limit is set, and text that can't be parsed, so the
// parser gives its caller no way to tell the two apart.
struct CpuMaxCase {
  const char* text;
  Limit expected;
};

// The limit is quota divided by period, rounded up: 150000 over 100000 is 1.5 and gives 2, and
// 1000 over 100000 gives 1. The row with 2^64 - 1 over 2 expects 2^63, which rules out rounding by
// adding period - 1 in 64 bits, since that sum would wrap.
TEST(CpuCount, ParsesCgroupV2CpuMax) {
  const CpuMaxCase cases[] = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},  // quota rounded up
      {"50000 100000\n", 1},   // a fraction of a CPU still gives one
      {"1000 100000\n", 1},
      {"  400000   100000  \n", 4},
      {"100000 50000\n", 2},
      {"18446744073709551615 1\n", std::size_t(18446744073709551615ull)},
      {"18446744073709551615 2\n", std::size_t(9223372036854775808ull)},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"200000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"200000 0\n", std::nullopt},
      {"-200000 100000\n", std::nullopt},
      {"2e5 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvolt::parse_cgroup_cpu_max(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

struct CfsCase {
  const char* quota;
  const char* period;
  Limit expected;
};

// Version 1 keeps quota and period in separate files, hence two strings. A quota of zero or below
// means no limit, and so does a bad value in either string. The rounding matches version 2: 250000
// over 100000 gives 3.
TEST(CpuCount, ParsesCgroupV1CfsQuota) {
  const CfsCase cases[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"200000\n", "100000\n", 2},
      {"250000\n", "100000\n", 3},
      {"50000\n", "100000\n", 1},
      {"100000", "100000", 1},
      {"0\n", "100000\n", std::nullopt},
      {"-5\n", "100000\n", std::nullopt},
      {"200000\n", "0\n", std::nullopt},
      {"200000\n", "\n", std::nullopt},
      {"\n", "100000\n", std::nullopt},
      {"12x\n", "100000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvolt::parse_cgroup_cfs_quota(c.quota, c.period), c.expected)
        << "quota: '" << c.quota << "' period: '" << c.period << "'";
  }
}

struct ProcCgroupCase {
  const char* text;
  std::optional<std::string> unified;
  std::optional<std::string> cpu_v1;
};

// Each line is id, controllers and path, split at the first two colons only. The unified path
// comes from the line with id 0 and no controllers. The v1 path needs "cpu" as a whole item of the
// comma-separated list, in any position.
TEST(CpuCount, ParsesProcSelfCgroup) {
  const ProcCgroupCase cases[] = {
      {"0::/\n", "/", std::nullopt},
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"12:pids:/\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n",
       "/docker/abc", "/docker/abc"},
      {"3:cpuset:/\n2:cpuacct:/a\n1:cpu:/b\n", std::nullopt, "/b"},
      {"5:cpuacct,cpu:/k8s/pod\n", std::nullopt, "/k8s/pod"},
      // "cpuset" and "cpuacct" alone are not the cpu controller.
      {"3:cpuset:/x\n2:cpuacct:/y\n", std::nullopt, std::nullopt},
      // A path may contain ':'.
      {"0::/odd:name\n", "/odd:name", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"garbage\n0:/no-second-colon\n", std::nullopt, std::nullopt},
      {"0::/last-line-without-newline", "/last-line-without-newline", std::nullopt},
  };
  for (const auto& c : cases) {
    const CgroupPaths p = tarvolt::parse_proc_self_cgroup(c.text);
    EXPECT_EQ(p.unified, c.unified) << "text: '" << c.text << "'";
    EXPECT_EQ(p.cpu_v1, c.cpu_v1) << "text: '" << c.text << "'";
  }
}

// The smaller of the two values wins. With affinity 8 and quota 0 the minimum is 0 and is raised
// to 1, but an affinity of 0 is returned as 0 before any such raise.
TEST(CpuCount, CombinesAffinityAndQuota) {
  struct Case {
    std::size_t affinity;
    Limit quota;
    std::size_t expected;
  };
  const Case cases[] = {
      {8, std::nullopt, 8}, {8, 2, 2}, {2, 8, 2}, {8, 8, 8},
      {8, 0, 1},  // never below one CPU
      {0, 4, 0},  // unknown affinity stays unknown
      {0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvolt::combine_cpu_limits(c.affinity, c.quota), c.expected)
        << c.affinity << " / " << (c.quota ? std::to_string(*c.quota) : "none");
  }
}

TEST(CpuCount, LiveValueIsWithinTheAffinityMask) {
  const std::size_t n = tarvolt::available_cpu_count();
  cpu_set_t set;
  CPU_ZERO(&set);
  // An assertion, because the upper bound below means nothing if the mask could not be read.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_GE(n, 1u);
  // Only an upper bound: a cgroup quota may push the count below the number of CPUs in the mask.
  EXPECT_LE(n, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
