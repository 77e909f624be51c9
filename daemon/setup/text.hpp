#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::daemon::setup {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD (one per
// maximal invalid run start), so the result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// Position of the first invalid UTF-8 sequence, with the decoder's wording:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I". Empty when valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// A path as text, invalid UTF-8 replaced; the form used in files and messages.
std::string path_text(const std::filesystem::path& p);

// Removes leading and trailing Unicode white space from valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Removes leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

}  // namespace dadid::daemon::setup
