#pragma once

// Hex, SHA-256 and random ids.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dadid::daemon {

// Lowercase hex of the bytes.
std::string hex(std::span<const unsigned char> bytes);
std::string hex(std::string_view bytes);

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes);

// Fills `out` from the OS random source. Without it no safe id, token or key
// can be made at all, so a failure is logged and the process aborts.
void random_bytes(std::span<unsigned char> out);

// `n` random bytes as 2n lowercase hex characters.
std::string random_hex(std::size_t n);

// 16 random bytes as 32 lowercase hex characters.
std::string new_hex_id();

// A random version-4 UUID as 32 lowercase hex digits without dashes, the tail
// of the opaque checkout and repository ids.
std::string new_uuid_v4_hex();

}  // namespace dadid::daemon
