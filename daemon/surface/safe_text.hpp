#pragma once

// The one sanitizer every text on a surface card passes: the text cut to a
// size cap, or a fixed marker in its place when it might leak what a card
// should not show (paths, diffs, code, secrets, encoded blobs). It never
// fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace dadid::daemon::surface {

inline constexpr std::string_view kWithheldMarker = "(content withheld by surface sanitizer)";

// The marker when any leak test fires; otherwise the text, or its longest
// prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string surface_safe_text(std::string_view text, std::size_t max_bytes);

// 40 or more consecutive bytes from [A-Za-z0-9+/=].
bool contains_long_base64_run(std::string_view text);

}  // namespace dadid::daemon::surface
