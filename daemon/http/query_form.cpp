/*
 * Walks a raw query string pair by pair for one key, and separately turns decimal text into a
 * 32-bit number, reporting failures as error text.
 */
#include "daemon/http/query_form.hpp"

#include <limits>

#include "dadid_net/form.hpp"

namespace dadid::daemon::http::query_form {

std::expected<std::optional<std::string>, std::string> find_value(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop after this pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The name is decoded before the comparison, so "li%6Dit=5" matches "limit".
    if (net::server::form_decode(pair.substr(0, eq)) != key) continue;
    // An earlier empty value counts too: "limit=&limit=5" is refused.
    if (found) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = eq == std::string_view::npos ? std::string() : net::server::form_decode(pair.substr(eq + 1));
  }
  return found;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    // After an overflow the scan goes on without adding, so "99999999999x" is reported as an
    // invalid digit, not as too large. Stopping the sum also keeps the 64-bit value from wrapping.
    if (!overflow) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) overflow = true;
    }
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return static_cast<std::uint32_t>(value);
}

}  // namespace dadid::daemon::http::query_form
