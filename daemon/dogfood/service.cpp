#include "daemon/dogfood/service.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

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

Result<DogfoodNextActionResponse> project(const store::AgentSessionStore& store,
                                          std::vector<protocol::AgentSession> sessions, bool truncated,
                                          SessionTallies* kept) {
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.id);
  DADID_ASSIGN_OR_RETURN(auto repositories, store.repository_refs_for_sessions(ids));
  // Read before the events, so that a tally kept at a mark holds at least
  // what the mark says.
  std::unordered_map<std::string_view, store::SessionEventsMark> marks;
  if (kept != nullptr) {
    DADID_ASSIGN_OR_RETURN(const auto read, store.event_marks(ids));
    for (std::size_t i = 0; i < ids.size(); ++i) marks.emplace(ids[i], read[i]);
  }

  std::vector<AgentSessionBundle> bundles;
  bundles.reserve(sessions.size());
  for (auto& s : sessions) bundles.push_back({std::move(s), {}});
  const auto projects = group_by_worktree_project(std::move(bundles));
  // Each session's events are folded into its own tally as they are read,
  // so a request holds one event at a time whatever the sessions' length;
  // a session unchanged since its tally was kept is not read at all.
  std::vector<ProjectTally> tallies(projects.size());
  std::unordered_map<std::string_view, SessionTally> unread;
  std::vector<std::string> unread_ids;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    for (const auto& b : projects[i].bundles) {
      if (kept != nullptr) {
        const auto found = kept->find(b.session.id, marks[b.session.id]);
        if (found && found->agent == b.session.agent) {
          tallies[i].merge(found->tally);
          continue;
        }
      }
      unread.try_emplace(b.session.id, SessionTally{b.session.agent, {}});
      unread_ids.push_back(b.session.id);
    }
  }
  DADID_TRY(store.for_each_event_of_sessions(unread_ids, [&](protocol::AgentSessionEvent&& e) {
    const auto found = unread.find(e.session_id);
    if (found == unread.end()) return;
    found->second.tally.fold(e, e.session_id, found->second.agent);
  }));
  for (std::size_t i = 0; i < projects.size(); ++i) {
    for (const auto& b : projects[i].bundles) {
      const auto found = unread.find(b.session.id);
      if (found == unread.end()) continue;
      tallies[i].merge(found->second.tally);
      if (kept != nullptr) kept->keep(b.session.id, marks[b.session.id], std::move(found->second));
      unread.erase(found);
    }
  }

  DogfoodNextActionResponse r;
  r.statuses = statuses_of(repositories, projects, tallies);
  r.repositories = group_by_repository(r.statuses);
  r.truncated = truncated;
  return r;
}

Result<DogfoodNextActionResponse> next_action_response(const store::AgentSessionStore& store,
                                                       std::optional<std::string_view> worktree_path,
                                                       SessionTallies* kept) {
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
  return project(store, std::move(sessions), truncated, kept);
}

}  // namespace dadid::daemon::dogfood::service
