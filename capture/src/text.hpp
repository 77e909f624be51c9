#pragma once

// Internal text helpers of the capture library.

#include <cstddef>
#include <string_view>
#include <vector>

namespace dadid::capture::detail {

// Trims Unicode White_Space at both ends (not just ASCII). Bytes that are not
// valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);

// Splits at "\n", dropping one "\r" before each break. A text ending in "\n"
// does not give an empty last line; an empty text gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace dadid::capture::detail
