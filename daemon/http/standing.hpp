#pragma once

// GET /standing: the developer's recent helm judgments summed up (current
// level and score, how long the level has held, the best level, the average
// score and the last seven), from the 200 newest judged sessions. A failed
// read is the bare message as plain text.

#include <span>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/helm_judgment_store.hpp"

namespace dadid::daemon::http::standing {

using net::server::Request;

// Judgments the summary reads at most, newest first.
inline constexpr std::int64_t kStandingWindow = 200;

// A to E weigh 5 to 1; any other level text weighs 0.
int level_weight(std::string_view level);

// The answer over points given newest first; the empty answer for none.
nlohmann::json summarize(std::span<const store::JudgmentPoint> points);

Answer standing(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::standing
