#pragma once

// Text helpers of the daemon: the UTF-8 rule (from the JSON core, so both
// programs share it), path text, trims and literal quoting. The slug rule
// lives in dadid_protocol/slug.hpp, below the capture library.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/utf8.hpp"

namespace dadid::daemon {

using json::is_valid_utf8;
using json::lossy_utf8;
using json::quote_literal;
using json::utf8_error;

// A path as text, invalid UTF-8 replaced; the form used in files and messages.
std::string path_text(const std::filesystem::path& p);

// Removes leading and trailing White_Space characters (see unicode.hpp).
std::string_view trim_unicode(std::string_view text);

// Removes leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

// `text` with A-Z lowered and every other byte kept: the lower-casing of
// rules that match ASCII keywords and must not depend on the locale.
std::string ascii_lower(std::string_view text);

}  // namespace dadid::daemon
