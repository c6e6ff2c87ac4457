// Reads the affinity mask and the cgroup CPU quota (v2 and v1) to size worker pools.
#include "platform/cpu_count.hpp"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <sstream>
#include <vector>

#include "platform/system_text.hpp"

namespace tarvolt {

namespace {

template <class T>
std::optional<T> parse_whole(std::string_view s) {
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ceil(quota / period) without overflow; callers pass quota > 0 and period > 0.
std::size_t ceil_div(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t q = quota / period + (quota % period != 0 ? 1 : 0);
  return q == 0 ? 1 : static_cast<std::size_t>(q);
}

// `base` + `path` and each ancestor up to `base` itself: a quota set on any ancestor
// limits this cgroup too. Inside a container the process's path may not exist under
// the mount (the mount is the container's own cgroup), which the walk to `base` covers.
std::vector<std::string> dirs_up_to(const std::string& base, const std::string& path) {
  std::vector<std::string> out;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  while (!p.empty()) {
    out.push_back(base + p);
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p.resize(slash);
  }
  out.push_back(base);
  return out;
}

void keep_min(std::optional<std::size_t>& acc, std::optional<std::size_t> v) {
  if (v && (!acc || *v < *acc)) acc = v;
}

std::optional<std::size_t> cgroup_quota_cpus() {
  const auto self = read_text_file("/proc/self/cgroup");
  const CgroupPaths paths = self ? parse_proc_self_cgroup(*self) : CgroupPaths{};
  std::optional<std::size_t> limit;

  for (const auto& dir : dirs_up_to("/sys/fs/cgroup", paths.unified.value_or("/"))) {
    if (const auto text = read_text_file(dir + "/cpu.max")) keep_min(limit, parse_cgroup_cpu_max(*text));
  }

  static const char* const v1_mounts[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct",
                                          "/sys/fs/cgroup/cpuacct,cpu"};
  for (const char* mount : v1_mounts) {
    bool found_mount = false;
    for (const auto& dir : dirs_up_to(mount, paths.cpu_v1.value_or("/"))) {
      const auto quota = read_text_file(dir + "/cpu.cfs_quota_us");
      if (!quota) continue;
      found_mount = true;
      if (const auto period = read_text_file(dir + "/cpu.cfs_period_us"))
        keep_min(limit, parse_cgroup_cfs_quota(*quota, *period));
    }
    // The names above are aliases of one hierarchy on most systems.
    if (found_mount) break;
  }
  return limit;
}

std::size_t affinity_cpu_count() {
  // Grow the mask until it covers the kernel's CPU ids (machines with > 1024 CPUs).
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::size_t> parse_cgroup_cpu_max(std::string_view text) {
  std::istringstream in{std::string(trim_space(text))};
  std::string quota, period, extra;
  if (!(in >> quota >> period) || (in >> extra)) return std::nullopt;
  if (quota == "max") return std::nullopt;
  const auto q = parse_whole<std::uint64_t>(quota);
  const auto p = parse_whole<std::uint64_t>(period);
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  return ceil_div(*q, *p);
}

std::optional<std::size_t> parse_cgroup_cfs_quota(std::string_view quota_text,
                                                  std::string_view period_text) {
  const auto q = parse_whole<std::int64_t>(trim_space(quota_text));
  const auto p = parse_whole<std::uint64_t>(trim_space(period_text));
  if (!q || !p || *q <= 0 || *p == 0) return std::nullopt;  // -1: no quota
  return ceil_div(static_cast<std::uint64_t>(*q), *p);
}

CgroupPaths parse_proc_self_cgroup(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "hierarchy-id:controller-list:path"; the path itself may contain ':'.
    const auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(trim_space(line.substr(c2 + 1)));
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      out.unified = path;
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") {
        out.cpu_v1 = path;
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return out;
}

std::size_t combine_cpu_limits(std::size_t affinity_cpus, std::optional<std::size_t> quota_cpus) {
  if (affinity_cpus == 0) return 0;
  std::size_t n = affinity_cpus;
  if (quota_cpus && *quota_cpus < n) n = *quota_cpus;
  return n == 0 ? 1 : n;
}

std::size_t available_cpu_count() {
  return combine_cpu_limits(affinity_cpu_count(), cgroup_quota_cpus());
}

}  // namespace tarvolt
