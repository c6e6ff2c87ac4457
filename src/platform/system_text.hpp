// Small text files the kernel publishes (cgroup quotas, cache sizes), read whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvolt {

// `s` without leading and trailing spaces, tabs and line ends.
std::string_view trim_space(std::string_view s);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path);

}  // namespace tarvolt
