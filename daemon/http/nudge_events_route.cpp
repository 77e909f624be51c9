/*
 * Reads the optional limit of the events query into a signed 64-bit number. Only the form and the
 * 64-bit range are checked here, so zero and negative limits pass.
 */
#include "daemon/http/nudge_events_route.hpp"

#include <limits>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::nudge_events_route {

namespace {

// A signed 64-bit decimal integer (optional sign), in the integer parser's
// wording when it is not one.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  const bool negative = text.front() == '-';
  // At most one sign is taken off; in "+-5" the minus then fails as a digit.
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Accumulated toward the sign, so the smallest value fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    // The scan goes on after an overflow so that a later bad character is still reported as an
    // invalid digit rather than as a size error.
    if (overflow) continue;
    const int digit = c - '0';
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. With value at
      // -922337203685477580, digit 8 gives that same bound and fits as the minimum; digit 9 gives
      // a bound ending in 579, which value is below, so it overflows.
      overflow = value < (std::numeric_limits<std::int64_t>::min() + digit) / 10;
      if (!overflow) value = value * 10 - digit;
    } else {
      overflow = value > (std::numeric_limits<std::int64_t>::max() - digit) / 10;
      if (!overflow) value = value * 10 + digit;
    }
  }
  if (overflow) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  return value;
}

}  // namespace

std::expected<nudge_events::EventsQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto text, query_form::find_value(query, "limit"));
  // An absent limit keeps the default query, whereas an empty one goes on to parse_i64 and is
  // refused.
  if (!text) return nudge_events::EventsQuery{};
  DADID_ASSIGN_OR_RETURN(const auto limit, parse_i64(*text));
  return nudge_events::EventsQuery{limit};
}

}  // namespace dadid::daemon::http::nudge_events_route
