#pragma once

// GET /digest/daily and GET /digest/daily/shareable: the daily digest of one
// local day (yesterday by default), in full or, when the developer shares the
// direction of their score, with every number left out. Also the day and
// zone look-ups the report routes share.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::digest {

using net::server::Request;

// The query of both routes: an optional `date`, at most once.
struct DigestQuery {
  std::optional<std::string> date;
};
std::expected<DigestQuery, std::string> read_query(std::string_view query);

// The machine's zone, or 500 "config error: {reason}".
std::expected<local_day::Zone, ErrorAnswer> zone();

using ZoneLookup = std::expected<local_day::Zone, ErrorAnswer> (*)();

// The given date when it is a strict YYYY-MM-DD calendar day (400 "malformed
// date (want YYYY-MM-DD): {date}" otherwise); without one, the local day
// before the local day of `now`, in the zone `zone_of` gives (asked only
// then).
std::expected<std::string, ErrorAnswer> resolve_day(const std::optional<std::string>& date, std::string_view now,
                                                    ZoneLookup zone_of = zone);

Answer get_daily(const AppState& state, Request& req, const DigestQuery& query);
Answer get_shareable(const AppState& state, Request& req, const DigestQuery& query);

}  // namespace dadid::daemon::http::digest
