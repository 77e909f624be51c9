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

// The session's tally carried from `prior` (kept at its mark) over the
// events appended since, with the mark it then stands at; none where the
// events changed otherwise, or `prior` does not hold exactly its mark's
// events, and the session must be read whole.
Result<std::optional<std::pair<store::SessionEventsMark, SessionTally>>> carry_tally(
    const store::LedgerPool& ledger, const protocol::AgentSession& session, const store::SessionEventsMark& now,
    std::optional<std::pair<store::SessionEventsMark, SessionTally>> prior) {
  using Carried = std::optional<std::pair<store::SessionEventsMark, SessionTally>>;
  if (!prior) return Carried();
  const auto& [at, kept] = *prior;
  if (kept.agent != session.agent || !kept.last || kept.folded != at.events || at.rewrites != now.rewrites ||
      at.events >= now.events) {
    return Carried();
  }
  SessionTally t = std::move(prior->second);
  store::SessionEventsMark seen = at;
  std::int64_t taken = 0;
  bool rewritten = false;
  DADID_TRY(store::for_each_event_after(
      ledger, session.id, t.last,
      [&](const store::SessionEventsMark& m, store::EventOrderKey&& key, protocol::AgentSessionEvent&& e) {
        seen = m;
        if (rewritten || m.rewrites != at.rewrites) {
          rewritten = true;
          return;
        }
        t.tally.fold(e, session.id, t.agent);
        ++taken;
        t.last = std::move(key);
      }));
  // Every event now is one it held or one just taken in: nothing was
  // inserted among those it held, and none of them changed.
  if (rewritten || taken == 0 || at.events + taken != seen.events) return Carried();
  t.folded = seen.events;
  return Carried(std::pair{seen, std::move(t)});
}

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
  // a session unchanged since its tally was kept is not read at all, and
  // one whose events were only appended to since has only those read.
  std::vector<ProjectTally> tallies(projects.size());
  std::unordered_map<std::string_view, SessionTally> unread;
  std::vector<std::string> unread_ids;
  const auto read_whole = [&](const protocol::AgentSession& s) {
    unread.try_emplace(s.id, SessionTally{s.agent, {}});
    unread_ids.push_back(s.id);
  };
  for (std::size_t i = 0; i < projects.size(); ++i) {
    for (const auto& b : projects[i].bundles) {
      if (kept == nullptr) {
        read_whole(b.session);
        continue;
      }
      const auto& mark = marks[b.session.id];
      if (const auto found = kept->find(b.session.id, mark); found && found->agent == b.session.agent) {
        tallies[i].merge(found->tally);
        continue;
      }
      auto carried = carry_tally(kept->ledger, b.session, mark, kept->latest(b.session.id));
      if (!carried) return fail(std::move(carried.error()));
      if (!*carried) {
        read_whole(b.session);
        continue;
      }
      tallies[i].merge((*carried)->second.tally);
      kept->keep(b.session.id, (*carried)->first, std::move((*carried)->second));
    }
  }
  DADID_TRY(store.for_each_event_of_sessions(unread_ids, [&](protocol::AgentSessionEvent&& e) {
    const auto found = unread.find(e.session_id);
    if (found == unread.end()) return;
    auto& t = found->second;
    t.tally.fold(e, e.session_id, t.agent);
    ++t.folded;
    t.last = store::EventOrderKey{std::move(e.observed_at), std::move(e.id)};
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
