#pragma once

// Reading one key of a form-encoded query string the way the query records
// do: other keys are ignored, a key given twice is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dadid::daemon::http::query_form {

// The decoded value of `key` (empty text for a bare key), nothing when the
// key is missing; "duplicate field `{key}`" when it is given twice.
std::expected<std::optional<std::string>, std::string> find_value(std::string_view query, std::string_view key);

// An unsigned 32-bit number in decimal, in the integer parser's wording
// when it is not one.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

}  // namespace dadid::daemon::http::query_form
