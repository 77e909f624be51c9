#pragma once

// The decision-draft review routes (daemon/decision_drafts/): the pending
// list, the metrics, keep, discard and the session-start reminder. Invalid
// input 400 and not found 404 with the error's own message; any other kind
// 500 with its full display text; 503 without the draft store.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/decision_drafts/decision_drafts.hpp"

namespace dadid::daemon::http::decision_drafts_route {

// GET /decisions/drafts: `sessionId`, once.
std::expected<decision_drafts::ListParams, std::string> read_list_params(std::string_view query);
// GET /decisions/session-start: `repo`, once.
std::expected<decision_drafts::SessionStartParams, std::string> read_session_start_params(std::string_view query);

}  // namespace dadid::daemon::http::decision_drafts_route
