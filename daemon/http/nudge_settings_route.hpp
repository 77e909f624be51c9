#pragma once

// GET and PUT /settings/nudge: the nudge switch, on unless a PUT turned it
// off or the stored text is unrecognised. Errors are 500 with the JSON text
// {"error": "..."}.

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::nudge_settings_route {

using net::server::Request;

struct NudgeEnabledBody {
  bool enabled = false;
  friend bool operator==(const NudgeEnabledBody&, const NudgeEnabledBody&) = default;
};
DADID_JSON_READ_RECORD(NudgeEnabledBody);

// 200 {"enabled": bool}.
Answer get_nudge_enabled(const AppState& state, Request& req);
// Stores the switch and echoes it.
Answer put_nudge_enabled(const AppState& state, Request& req, NudgeEnabledBody& body);

}  // namespace dadid::daemon::http::nudge_settings_route
