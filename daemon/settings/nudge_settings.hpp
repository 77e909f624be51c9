#pragma once

// The nudge switch, on unless a PUT turned it off or the stored text is
// unrecognised, and the client's confirmation that it showed a nudge.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::nudge_settings {

// Reads a stored "nudge.enabled" text: white space trimmed, then exactly
// "true" or "false". Anything else turns nudges off and logs a warning with
// the trimmed text, so a hand-edited or foreign value never enables them.
bool parse_stored_fail_safe(std::string_view stored);

struct Deps {
  store::LedgerPool ledger;
  time::Clock clock;
};

// The switch as sent and as answered: {"enabled": bool}.
struct NudgeEnabledBody {
  bool enabled = false;
  friend bool operator==(const NudgeEnabledBody&, const NudgeEnabledBody&) = default;
};
DADID_JSON_RECORD(NudgeEnabledBody);

struct NudgeShownRequest {
  std::string nudge_id;
  friend bool operator==(const NudgeShownRequest&, const NudgeShownRequest&) = default;
};
DADID_JSON_RECORD(NudgeShownRequest);

struct NudgeShown {
  bool recorded = false;
};
DADID_JSON_WRITE_RECORD(NudgeShown);

// The stored switch, on when none is stored. A failed read or write is a
// Database error whatever its cause, "read nudge setting: {full text}" (or
// "persist nudge setting: ...") its payload.
Result<NudgeEnabledBody> get_enabled(const Deps& deps, const net::server::Request& req);
// Stores the switch at the clock's now and echoes it.
Result<NudgeEnabledBody> put_enabled(const Deps& deps, const net::server::Request& req, NudgeEnabledBody& body);

// Only this confirmation spends the day's nudge budget; the first one
// freezes the answer for every later confirmation of the same nudge. An
// unknown id (the empty one included) is invalid input "unknown nudge id:
// {id}"; a failed step is a Database error "nudge shown: {full text}".
Result<NudgeShown> confirm_shown(const Deps& deps, const net::server::Request& req, NudgeShownRequest& body);

}  // namespace dadid::daemon::nudge_settings
