#pragma once

// Per local day of the newest 366 with gated helm judgments: how many
// sessions were judged that day and their average score.
//
// {"days":[{"avgScore","date","sessionCount"}]}, oldest first. Failures are
// DaemonErrors of ours (Database) whose payload is the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::stats {

// Local days the answer covers at most.
inline constexpr std::int64_t kStatsWindowDays = 366;

struct DailyDeps {
  store::LedgerPool ledger;
};

struct DayStats {
  std::optional<double> avg_score;  // a double: a whole average reads 80.0
  std::string date;
  std::int64_t session_count = 0;
};
DADID_JSON_WRITE_RECORD(DayStats);

struct DailyStats {
  std::vector<DayStats> days;
};
DADID_JSON_WRITE_RECORD(DailyStats);

Result<DailyStats> daily(const DailyDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::stats
