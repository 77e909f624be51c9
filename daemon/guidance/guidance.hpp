#pragma once

// The guidance the ingest pipeline issued, read back for clients: the
// newest cards a nudge mode keeps, and one event's cards. Reads only.
// A refused query value is an invalid-input DaemonError with its message
// alone; a failed read is the store's error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/nudge_mode.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::guidance {

struct Deps {
  store::LedgerPool ledger;
};

// Cards returned when no limit is asked for, the most ever returned, and
// the window of newest cards the mode filter looks at.
inline constexpr std::uint64_t kDefaultLimit = 10;
inline constexpr std::uint64_t kWindow = 100;

// The recent list's query: both values as text, each once.
struct RecentQuery {
  std::optional<std::string> limit;
  std::optional<std::string> mode;
};

// Absent or empty is 0; otherwise an optional "+" and decimal digits that
// fit in 64 bits, or "limit must be a non-negative integer".
std::expected<std::uint64_t, std::string> parse_limit(const std::optional<std::string>& text);
// Absent or empty is verbose; otherwise a NudgeMode spelling, or
// "mode must be one of verbose|high, balanced|medium, quiet|low".
std::expected<protocol::NudgeMode, std::string> parse_mode(const std::optional<std::string>& text);

// Newest first: at most `limit` (0 → 10, capped at 100) of the 100 newest
// cards that the mode keeps; the limit is checked before the mode.
Result<WrittenJson> recent(const Deps& deps, const net::server::Request& req, const RecentQuery& query);
// The cards of the request's `event_id`, oldest first; an unknown event has none.
Result<WrittenJson> for_event(const Deps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::guidance
