#include "daemon/http/kept_routes.hpp"

#include <fmt/format.h>

#include "daemon/decisions/standup.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::kept_routes {

std::optional<std::string> transcript_key(const AppState&, const Request& req) {
  const auto* session_id = req.param("session_id");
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
  return fmt::format("steering today|{}|{}", fmt::ptr(*zone), *today);
}

std::optional<std::string> authorship_trend_key(const AppState&, const Request&,
                                                const ::dadid::daemon::authorship::TrendQuery& query) {
  return "authorship trend|" + std::to_string(::dadid::daemon::authorship::effective_window(query));
}

std::optional<std::string> authorship_hosts_key(const AppState&, const Request&) { return "authorship hosts"; }

// The version is read before the count: a count read across a write is
// then filed under the version before it, which no later request asks for.
std::optional<std::string> standup_key(const AppState& state, const Request&) {
  const auto version = state.ledger_version.current();
  if (!version) return std::nullopt;
  const auto recent = ::dadid::daemon::decisions::recently_shared_count(state.decisions, state.clock());
  if (!recent) return std::nullopt;
  return fmt::format("standup|{}|{}", *version, *recent);
}

std::optional<std::string> newest_next_action_key(const AppState&, const Request&,
                                                  const ::dadid::daemon::dogfood::NextActionScope& scope) {
  if (scope.worktree_path) return std::nullopt;
  return "next action newest";
}

}  // namespace dadid::daemon::http::kept_routes
