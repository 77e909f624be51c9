#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dadid::protocol {

// Lowercase ASCII letters, digits and single dashes between runs, at most
// `max_len` bytes, never starting or ending with a dash. Every other
// character (punctuation, white space, anything non-ASCII) stands for one
// dash. Used in decision ids and the decision audit ids.
std::string slug(std::string_view text, std::size_t max_len);

}  // namespace dadid::protocol
