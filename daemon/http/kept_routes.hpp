#pragma once

// The keys under which routes bound with `kept_feature` keep their answers
// (kept_answers.hpp). A key names the route and everything besides the
// ledger that its answer follows from; a route whose answer also follows
// from the clock is not kept here unless its key holds that too.

#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/dogfood/next_action.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::kept_routes {

using net::server::Request;

// A session's transcript: the session it names.
std::optional<std::string> transcript_key(const AppState& state, const Request& req);
// The drafts waiting for review: the ledger alone.
std::optional<std::string> drafts_key(const AppState& state, const Request& req);
// The newest judged sessions with their projects: the ledger alone.
std::optional<std::string> project_scores_key(const AppState& state, const Request& req);
// The deliberation score: the ledger alone.
std::optional<std::string> deliberation_key(const AppState& state, const Request& req);
// A session's steering: the session's events alone.
std::optional<std::string> session_steering_key(const AppState& state, const Request& req);
// Today's steering: the zone and the local day by the clock now; none where
// either cannot be had.
std::optional<std::string> steering_today_key(const AppState& state, const Request& req);
// The authorship trend: the window it covers.
std::optional<std::string> authorship_trend_key(const AppState& state, const Request& req,
                                                const ::dadid::daemon::authorship::TrendQuery& query);
// The prompts per host: the ledger alone.
std::optional<std::string> authorship_hosts_key(const AppState& state, const Request& req);

// The stand-up: the ledger's data version, then how many merged decisions
// pass the week's cutoff now (which alone moves the answer while the ledger
// stays); none where either cannot be had.
std::optional<std::string> standup_key(const AppState& state, const Request& req);
// The next action over the newest sessions: the ledger alone (the route
// judges those whatever its query says).
std::optional<std::string> newest_next_action_key(const AppState& state, const Request& req,
                                                  const ::dadid::daemon::dogfood::NextActionScope& scope);

}  // namespace dadid::daemon::http::kept_routes
