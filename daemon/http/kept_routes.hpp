#pragma once

// The keys under which routes bound with `kept_feature` keep their answers
// (kept_answers.hpp). A key names the route and everything besides the
// ledger that its answer follows from; a route whose answer also follows
// from the clock is not kept here unless its key holds that too.

#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/digest/daily.hpp"
#include "daemon/dogfood/next_action.hpp"
#include "daemon/guidance/guidance.hpp"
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

// The history reads polled alongside the above.
//
// The standing: the ledger alone.
std::optional<std::string> standing_key(const AppState& state, const Request& req);
// The scoring queue's report: the zone, the local day and the UTC date by
// the clock now (what is scored and called today), and the judge's state,
// which follows from the stored credential and the runtimes this process
// has verified, neither of them in the ledger. The scoring settings are
// fixed for the state's life.
std::optional<std::string> scoring_queue_key(const AppState& state, const Request& req);
// The repeated instructions: the ledger and the harness file's path (from
// HOME), which the answer names.
std::optional<std::string> repeated_patterns_key(const AppState& state, const Request& req);
// The recent guidance cards: the count asked for and the mode, as read; none
// for a query that is refused.
std::optional<std::string> guidance_recent_key(const AppState& state, const Request& req,
                                               const ::dadid::daemon::guidance::RecentQuery& query);
// The daily digest, in full or shareable: the zone and the day it tells,
// which without a date is yesterday by the clock now; none for a malformed
// date or where the zone or the day cannot be had.
std::optional<std::string> digest_daily_key(const AppState& state, const Request& req,
                                            const ::dadid::daemon::digest::DigestQuery& query);
std::optional<std::string> digest_shareable_key(const AppState& state, const Request& req,
                                                const ::dadid::daemon::digest::DigestQuery& query);
// The daily stats: the zone the days are told in; none where it cannot be
// had.
std::optional<std::string> stats_daily_key(const AppState& state, const Request& req);
// The pause experiment's report: the ledger alone, while its last settle
// pass found nothing to write and no window it passed over has closed since;
// none otherwise, so that the request settles before it reports.
std::optional<std::string> pause_experiment_key(const AppState& state, const Request& req);
// The stand-up: the ledger's data version, then how many merged decisions
// pass the week's cutoff now (which alone moves the answer while the ledger
// stays); none where either cannot be had.
std::optional<std::string> standup_key(const AppState& state, const Request& req);
// The next action over the newest sessions: the ledger alone (the route
// judges those whatever its query says).
std::optional<std::string> newest_next_action_key(const AppState& state, const Request& req,
                                                  const ::dadid::daemon::dogfood::NextActionScope& scope);

}  // namespace dadid::daemon::http::kept_routes
