#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::daemon::time {

// Current UTC instant as RFC 3339 with exactly three fractional digits and "Z",
// the form of every ledger timestamp.
std::string now_rfc3339_millis();

// 16 bytes from the OS random source as 32 lowercase hex characters.
std::string new_hex_id();

// `n` bytes from the OS random source as 2n lowercase hex characters.
std::string random_hex(std::size_t n);

}  // namespace dadid::daemon::time
