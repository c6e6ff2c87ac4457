// Small text files the kernel publishes, read whole.
#include "platform/system_text.hpp"

#include <fstream>
#include <iterator>

namespace tarvolt {

std::string_view trim_space(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  // Both indices are inclusive, hence the + 1: " ab\n" has b = 1 and e = 2, so length 2.
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Reads until the end without asking for a size, which kernel files can misreport; the extra
  // parentheses stop this parsing as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace tarvolt
