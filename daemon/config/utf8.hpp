#pragma once

#include "daemon/error/error.hpp"  // quote_literal

#include <string>
#include <string_view>

namespace dadid::daemon {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);


}  // namespace dadid::daemon
