#pragma once

// Internal text helpers of the capture library.

#include <cstddef>
#include <string_view>
#include <vector>

#include "dadid_json/white_space.hpp"

namespace dadid::capture::detail {

// Unicode White_Space, not just ASCII.
using ::dadid::json::trim_start_white_space;
using ::dadid::json::trim_white_space;

// Splits at "\n", dropping one "\r" before each break. A text ending in "\n"
// does not give an empty last line; an empty text gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace dadid::capture::detail
