#pragma once

// The nudges recorded, newest first. The limit defaults to 200 and is held
// within 0..1,000; 0 reads nothing. A failed read is a Database error whose
// payload is the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::nudge_events {

using net::server::Request;

struct Deps {
  store::LedgerPool ledger;
};

inline constexpr std::int64_t kDefaultLimit = 200;
inline constexpr std::int64_t kMaxLimit = 1'000;

struct EventsQuery {
  std::optional<std::int64_t> limit;
};

// {"confirmedAt", "createdAt", "id", "localDay", "pattern"}, null when not
// confirmed.
struct NudgeEvent {
  std::optional<std::string> confirmed_at;
  std::string created_at;
  std::string id;
  std::string local_day;
  std::string pattern;
};
DADID_JSON_WRITE_RECORD(NudgeEvent);

struct NudgeEvents {
  std::vector<NudgeEvent> events;
  std::int64_t limit = 0;
};
DADID_JSON_WRITE_RECORD(NudgeEvents);

Result<NudgeEvents> recent(const Deps& deps, const Request& req, const EventsQuery& query);

}  // namespace dadid::daemon::nudge_events
