#include "daemon/dogfood/service.hpp"

#include <map>
#include <string>

#include "daemon/dogfood/worktree_project.hpp"

namespace dadid::daemon::dogfood::service {

namespace {

constexpr auto kResponse = json::record<DogfoodNextActionResponse>(
    "DogfoodNextActionResponse", json::required("statuses", &DogfoodNextActionResponse::statuses),
    json::required("repositories", &DogfoodNextActionResponse::repositories),
    json::optional("emptyReason", &DogfoodNextActionResponse::empty_reason),
    json::required("truncated", &DogfoodNextActionResponse::truncated));

}  // namespace

DADID_JSON_RECORD_IMPL(DogfoodNextActionResponse, kResponse)

DogfoodNextActionResponse empty_response(DogfoodEmptyReason reason) {
  DogfoodNextActionResponse r;
  r.empty_reason = reason;
  return r;
}

SessionPairs build_pairs(std::vector<protocol::AgentSession> sessions,
                         std::vector<protocol::AgentSessionEvent> events) {
  std::map<std::string, std::vector<protocol::AgentSessionEvent>, std::less<>> by_session;
  for (auto& e : events) by_session[e.session_id].push_back(std::move(e));
  SessionPairs pairs;
  pairs.reserve(sessions.size());
  for (auto& s : sessions) {
    auto found = by_session.find(s.id);
    std::vector<protocol::AgentSessionEvent> own;
    if (found != by_session.end()) own = std::move(found->second);
    pairs.emplace_back(std::move(s), std::move(own));
  }
  return pairs;
}

Result<DogfoodNextActionResponse> project(const store::AgentSessionStore& store,
                                          std::vector<protocol::AgentSession> sessions, bool truncated) {
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.id);
  DADID_ASSIGN_OR_RETURN(auto repositories, store.repository_refs_for_sessions(ids));
  DADID_ASSIGN_OR_RETURN(auto events, store.list_events_for_sessions(ids));
  DogfoodNextActionResponse r;
  r.statuses = personal_dogfood_status(repositories, build_pairs(std::move(sessions), std::move(events)));
  r.repositories = group_by_repository(r.statuses);
  r.truncated = truncated;
  return r;
}

Result<DogfoodNextActionResponse> next_action_response(const store::AgentSessionStore& store,
                                                       std::optional<std::string_view> worktree_path) {
  const std::int64_t cap = worktree_path ? kWorktreeSessionCap : kRecentSessionCap;
  std::vector<protocol::AgentSession> sessions;
  if (worktree_path) {
    // The sessions the grouping would put in this worktree's project: the
    // same path rule on both sides. A path that normalises to nothing names
    // no worktree project.
    const std::string_view wanted = normalized_worktree_path(*worktree_path);
    if (wanted.empty()) return empty_response(DogfoodEmptyReason::kNoMatchingScope);
    DADID_ASSIGN_OR_RETURN(sessions, store.list_sessions_by_worktree(wanted, cap + 1, [wanted](std::string_view path) {
                             return normalized_worktree_path(path) == wanted;
                           }));
  } else {
    DADID_ASSIGN_OR_RETURN(sessions, store.list_recent_sessions(cap + 1));
  }
  if (sessions.empty()) {
    return empty_response(worktree_path ? DogfoodEmptyReason::kNoMatchingScope : DogfoodEmptyReason::kNoSessions);
  }
  const bool truncated = std::cmp_greater(sessions.size(), cap);
  if (truncated) sessions.resize(static_cast<std::size_t>(cap));
  return project(store, std::move(sessions), truncated);
}

}  // namespace dadid::daemon::dogfood::service
