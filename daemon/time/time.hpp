#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::daemon::time {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// Current UTC instant as RFC 3339 with exactly three fractional digits and "Z",
// the form of every ledger timestamp.
std::string now_rfc3339_millis();

// Where a feature reads "now" in that form: now_rfc3339_millis in the daemon,
// a fixed or stepping clock in tests. Read once per request.
using Clock = std::function<std::string()>;

// Parses an RFC 3339 instant with any offset ("T", "t" or a blank between
// date and time; "Z", "z" or ±HH:MM). Digits beyond milliseconds are dropped.
// The error is a short description of what is wrong.
std::expected<Millis, std::string> parse_rfc3339(std::string_view text);

// An instant in the millis form, e.g. 2026-03-08T07:05:09.042Z.
std::string format_rfc3339_millis(Millis instant);

// Whole seconds since the Unix epoch (fraction dropped toward the past);
// absent when the text does not parse.
std::optional<std::int64_t> unix_secs_of(std::string_view text);

// Unix seconds divided by `width` (toward zero); the Unix seconds themselves
// for a width below 1; 0 for text that does not parse.
std::int64_t window_bucket(std::string_view text, std::int64_t width);

// The instant `secs` seconds earlier, in millis form; unparsable text comes
// back unchanged.
std::string rfc3339_minus_secs(std::string_view text, std::int64_t secs);

// The UTC instant of Unix seconds without fraction, e.g. 1970-01-01T00:00:00Z.
// A date outside the representable years gives the current time instead.
std::string unix_secs_to_rfc3339(std::int64_t secs);

}  // namespace dadid::daemon::time
