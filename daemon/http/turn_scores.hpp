#pragma once

// GET /sessions/:session_id/turn-scores (what the ledger holds) and POST
// /sessions/:session_id/turn-scores (score the session's newest authored
// human prompts now, outside the scoring queue, and store them). Errors are
// JSON text (error_answers.hpp).

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/turn_score.hpp"

namespace dadid::daemon::http::turn_scores {

using net::server::Request;

// {"reason", "score", "seq"} of one stored or returned score.
nlohmann::json score_row(const store::TurnScore& score);

Answer get_turn_scores(const AppState& state, Request& req);
Answer post_turn_scores(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::turn_scores
