#pragma once

// Internal: names from the file system are bytes; reports and sort keys are
// text. Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subpart.

#include <filesystem>
#include <string>
#include <string_view>

namespace dadid::capture::detail {

bool is_valid_utf8(std::string_view bytes);
// Bytes of the character at `i`: a whole valid sequence, or one maximal
// ill-formed subpart (at least one byte).
std::size_t char_length_at(std::string_view bytes, std::size_t i);
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace dadid::capture::detail
