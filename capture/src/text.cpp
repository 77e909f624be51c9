/*
 * Splits text into line views that point into the caller's buffer, which must outlive them.
 */
#include "text.hpp"

namespace dadid::capture::detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t nl = text.find('\n', begin);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(begin, nl - begin);
    // Only a "\r" before a break is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = nl + 1;
  }
  return lines;
}

}  // namespace dadid::capture::detail
