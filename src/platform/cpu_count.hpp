// Available CPU parallelism of the process: the CPUs of its affinity mask, reduced by
// a cgroup CPU quota when one is in force. The parsers take file contents as text so
// they can be tested without a cgroup hierarchy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolt {

// CPUs this process may use; 0 when the affinity mask cannot be read (callers treat
// 0 as "unknown").
std::size_t available_cpu_count();

// CPU limit of a cgroup v2 `cpu.max` text ("max 100000" or "<quota> <period>"):
// quota / period rounded up, at least 1; nullopt when unlimited or malformed.
std::optional<std::size_t> parse_cgroup_cpu_max(std::string_view text);

// CPU limit of cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts, by the
// same rule; a quota of -1 means unlimited (nullopt).
std::optional<std::size_t> parse_cgroup_cfs_quota(std::string_view quota_text,
                                                  std::string_view period_text);

// The process's cgroup paths from a /proc/self/cgroup text: the unified (v2)
// hierarchy's path ("0::<path>") and the path in the v1 hierarchy that carries the
// cpu controller. Either may be absent.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu_v1;
};
CgroupPaths parse_proc_self_cgroup(std::string_view text);

// min(affinity CPUs, quota limit), at least 1; 0 when the affinity count is 0.
std::size_t combine_cpu_limits(std::size_t affinity_cpus, std::optional<std::size_t> quota_cpus);

}  // namespace tarvolt
