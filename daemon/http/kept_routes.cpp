/*
 * Turns a request, its parsed query and the daemon state into the text key that a kept answer is
 * filed under, or into nullopt when no key can be formed. Where the ledger alone decides the
 * answer the key is a fixed string; otherwise what else moves it, such as a session id, a window
 * or a local day, is appended after bars. The prefix differs from route to route and is what keeps
 * their keys apart, so a new route needs one of its own. Nothing is remembered between calls: the
 * clock and the zone are read afresh, so a key that holds a day changes when the day turns.
 */
#include "daemon/http/kept_routes.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "daemon/decisions/standup.hpp"
#include "daemon/scoring/scoring_queue.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::kept_routes {

std::optional<std::string> transcript_key(const AppState&, const Request& req) {
  const auto* session_id = req.param("session_id");
  // Without an id there is nothing to tell one session's transcript from another's, so no key is
  // given rather than one that sessions would share.
  if (!session_id) return std::nullopt;
  return "transcript|" + *session_id;
}

std::optional<std::string> drafts_key(const AppState&, const Request&) { return "drafts unreviewed"; }

std::optional<std::string> project_scores_key(const AppState&, const Request&) { return "helm project scores"; }

std::optional<std::string> deliberation_key(const AppState&, const Request&) { return "deliberation score"; }

std::optional<std::string> session_steering_key(const AppState&, const Request& req) {
  const auto* session_id = req.param("session_id");
  if (!session_id) return std::nullopt;
  return "steering session|" + *session_id;
}

std::optional<std::string> steering_today_key(const AppState& state, const Request&) {
  const auto zone = ::dadid::daemon::local_day::zone();
  if (!zone) return std::nullopt;
  const auto today = ::dadid::daemon::local_day::day_of(state.clock(), *zone);
  if (!today) return std::nullopt;
  // The zone goes in as the address of its object, not as a name, so the key has meaning only
  // within this process.
  return fmt::format("steering today|{}|{}", fmt::ptr(*zone), *today);
}

std::optional<std::string> authorship_trend_key(const AppState&, const Request&,
                                                const ::dadid::daemon::authorship::TrendQuery& query) {
  // The window goes in as effective_window resolves it, so queries that come to the same window
  // share one key.
  return "authorship trend|" + std::to_string(::dadid::daemon::authorship::effective_window(query));
}

std::optional<std::string> authorship_hosts_key(const AppState&, const Request&) { return "authorship hosts"; }

// ---- the history reads polled alongside ----

namespace {

// The zone and the day the digest tells, as a key's tail.
std::optional<std::string> digest_day_tail(const AppState& state, const ::dadid::daemon::digest::DigestQuery& query) {
  const auto zone = ::dadid::daemon::local_day::zone();
  if (!zone) return std::nullopt;
  // resolve_day is handed the zone lookup itself, while the key below holds the zone read above.
  const auto day = ::dadid::daemon::digest::resolve_day(query.date, state.clock(), ::dadid::daemon::local_day::zone);
  if (!day) return std::nullopt;
  return fmt::format("{}|{}", fmt::ptr(*zone), *day);
}

}  // namespace

std::optional<std::string> standing_key(const AppState&, const Request&) { return "standing"; }

std::optional<std::string> scoring_queue_key(const AppState& state, const Request&) {
  // The judge below dereferences model_api and takes model_keys along, so both must be present
  // before it is built.
  if (!state.model_api || !state.model_keys) return std::nullopt;
  const auto zone = ::dadid::daemon::local_day::zone();
  if (!zone) return std::nullopt;
  // One clock reading serves both the local day and the UTC date; two readings could fall on
  // either side of a midnight.
  const std::string now = state.clock();
  const auto today = ::dadid::daemon::local_day::day_of(now, *zone);
  if (!today) return std::nullopt;
  namespace queue = ::dadid::daemon::scoring_queue;
  const std::optional<queue::Judge> judge = queue::Judge{*state.model_api, state.model_keys};
  // The two days can differ: at 23:30 in a zone two hours behind UTC it is 01:30 of the next UTC
  // day. The UTC date is the clock text up to its T; without a T, find gives npos and the whole
  // text goes in.
  return fmt::format("scoring queue|{}|{}|{}|{}", fmt::ptr(*zone), *today, now.substr(0, now.find('T')),
                     queue::judge_state(judge));
}

std::optional<std::string> repeated_patterns_key(const AppState&, const Request&) {
  const auto harness = ::dadid::daemon::codify::harness_rules_path();
  // A missing harness path still yields a key, the bare name, which no key with a path can equal
  // because those go on after a bar.
  return harness ? "patterns repeated|" + harness->string() : "patterns repeated";
}

std::optional<std::string> guidance_recent_key(const AppState&, const Request&,
                                               const ::dadid::daemon::guidance::RecentQuery& query) {
  const auto limit = ::dadid::daemon::guidance::parse_limit(query.limit);
  const auto mode = ::dadid::daemon::guidance::parse_mode(query.mode);
  if (!limit || !mode) return std::nullopt;
  // Limits that mean the same are folded together: 0 becomes kDefaultLimit and a limit above
  // kWindow becomes kWindow, so such requests meet under one key.
  const std::uint64_t wanted = *limit == 0 ? ::dadid::daemon::guidance::kDefaultLimit
                                           : std::min(*limit, ::dadid::daemon::guidance::kWindow);
  return fmt::format("guidance recent|{}|{}", wanted, static_cast<int>(*mode));
}

// Shares digest_day_tail with digest_shareable_key; only the prefix keeps the two answers for the
// same day apart.
std::optional<std::string> digest_daily_key(const AppState& state, const Request&,
                                            const ::dadid::daemon::digest::DigestQuery& query) {
  const auto tail = digest_day_tail(state, query);
  if (!tail) return std::nullopt;
  return "digest daily|" + *tail;
}

std::optional<std::string> digest_shareable_key(const AppState& state, const Request&,
                                                const ::dadid::daemon::digest::DigestQuery& query) {
  const auto tail = digest_day_tail(state, query);
  if (!tail) return std::nullopt;
  return "digest shareable|" + *tail;
}

// The version is read before the count: a count read across a write is
// then filed under the version before it, which no later request asks for.
std::optional<std::string> standup_key(const AppState& state, const Request&) {
  const auto version = state.ledger_version.current();
  if (!version) return std::nullopt;
  // The count is part of the key because time alone can change it: at version 7, a fall from 3 to
  // 2 moves the key from standup|7|3 to standup|7|2 without a write.
  const auto recent = ::dadid::daemon::decisions::recently_shared_count(*state.merged_resolutions, state.decisions, state.clock());
  if (!recent) return std::nullopt;
  return fmt::format("standup|{}|{}", *version, *recent);
}

std::optional<std::string> stats_daily_key(const AppState&, const Request&) {
  const auto zone = ::dadid::daemon::local_day::zone();
  if (!zone) return std::nullopt;
  return fmt::format("stats daily|{}", fmt::ptr(*zone));
}

std::optional<std::string> pause_experiment_key(const AppState& state, const Request&) {
  if (!state.pause_settled->quiet(state.clock())) return std::nullopt;
  return "pause experiment";
}

std::optional<std::string> newest_next_action_key(const AppState&, const Request&,
                                                  const ::dadid::daemon::dogfood::NextActionScope& scope) {
  // A scope that names a worktree gets no key. The string below does not hold the path, so
  // different worktrees would otherwise share one answer.
  if (scope.worktree_path) return std::nullopt;
  return "next action newest";
}

}  // namespace dadid::daemon::http::kept_routes
