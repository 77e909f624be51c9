#pragma once

// The Unicode White_Space property and the trims by it, shared by the capture
// library and the daemon. The set is a fixed table: White_Space has not
// changed since Unicode 6.3 took U+180E out of it. Bytes that are not UTF-8
// are never white space, so no input can make a trim fail.

#include <string_view>

namespace dadid::json {

bool is_white_space(char32_t cp);

// Without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// Without leading White_Space characters.
std::string_view trim_start_white_space(std::string_view text);

}  // namespace dadid::json
