#pragma once

// The daily digest of one local day (yesterday by default), in full or,
// when the developer shares the direction of their score, with every number
// left out. Each gives its answer or a DaemonError whose payload is the
// whole message: InvalidInput for a malformed date, anything else a failure
// of ours.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::digest {

using net::server::Request;

// The zone a day is told in, or why it cannot be told.
using ZoneLookup = std::expected<local_day::Zone, std::string> (*)();

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
  // Whether the developer shares the direction of their score (the stored
  // score visibility).
  std::function<Result<bool>()> shares_direction;
  ZoneLookup zone = local_day::zone;
};

// The query of both: an optional `date`.
struct DigestQuery {
  std::optional<std::string> date;
};

// The given date when it is a strict YYYY-MM-DD calendar day (InvalidInput
// "malformed date (want YYYY-MM-DD): {date}" otherwise); without one, the
// local day before the local day of `now`, in the zone `zone_of` gives
// (asked only then).
Result<std::string> resolve_day(const std::optional<std::string>& date, std::string_view now, ZoneLookup zone_of);

Result<WrittenJson> daily(const Deps& deps, const Request& req, const DigestQuery& query);
// None while the score is private: nothing about it is answered, not even a
// date check.
Result<std::optional<WrittenJson>> shareable(const Deps& deps, const Request& req, const DigestQuery& query);

}  // namespace dadid::daemon::digest
