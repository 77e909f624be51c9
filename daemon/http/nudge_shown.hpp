#pragma once

// POST /nudge/shown: the desktop client confirms it showed a nudge. Only
// this confirmation spends the day's nudge budget; the first one freezes
// the answer for every later confirmation of the same nudge.

#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

struct NudgeShownRequest {
  std::string nudge_id;
  friend bool operator==(const NudgeShownRequest&, const NudgeShownRequest&) = default;
};
DADID_JSON_RECORD(NudgeShownRequest);

// 200 {"recorded": bool}; an unknown id (the empty one included) is 400
// "bad request: unknown nudge id: {id}".
Answer nudge_shown(const AppState& state, Request& req, NudgeShownRequest& body);

}  // namespace dadid::daemon::http::handlers
