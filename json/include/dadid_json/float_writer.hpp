#pragma once

// Writing one float as `append_float` does, into a raw buffer: for long
// vectors of floats written one after the other into a buffer sized once.

#include <cstddef>

namespace dadid::json {

// Room `write_float` may need at `at`.
inline constexpr std::size_t kMaxFloatChars = 32;

// The text `append_float` appends (shortest round trip, null when not
// finite), written at `at`; returns the end of what was written. Bytes past
// that end, within `kMaxFloatChars` of `at`, may be overwritten.
char* write_float(char* at, float v);

}  // namespace dadid::json
