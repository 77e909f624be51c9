#pragma once

// Unicode text rules shared by the features that cut, compare or trim user
// text: one walk over code points, one notion of "letter or number", one
// lower-casing and one white-space set. Invalid UTF-8 is read as U+FFFD per
// maximal invalid subpart, so no input can make these functions fail.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/white_space.hpp"

namespace dadid::daemon::unicode {

// Calls `fn(code_point, begin, end)` for each character of `text`, where
// [begin, end) are its byte offsets; an invalid sequence is reported as
// U+FFFD covering its bytes.
void for_each_code_point(std::string_view text,
                         const std::function<void(char32_t, std::size_t, std::size_t)>& fn);

// Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t cp);
// The White_Space property, and text without it at both ends (one table,
// shared with the capture library).
using ::dadid::json::is_white_space;
using ::dadid::json::trim_white_space;
using ::dadid::json::trim_start_white_space;

// Full lower-casing in the root locale (so "İ" becomes two code points).
// Invalid UTF-8 comes out as U+FFFD.
std::string to_lower(std::string_view text);

// Number of characters (invalid subparts count one each).
std::size_t count_chars(std::string_view text);
// The longest prefix holding at most `n` characters; never cuts a valid
// character in two.
std::string_view first_chars(std::string_view text, std::size_t n);

// The non-empty runs of characters that are alphanumeric or listed in
// `also_word`, in text order; every other character separates.
std::vector<std::string_view> split_alphanumeric(std::string_view text, std::u32string_view also_word = {});

}  // namespace dadid::daemon::unicode
