#pragma once

// The next-action service: loads the sessions to judge, their repository
// links and their events from the ledger, runs the derivation and assembles
// the answer. Reads only.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/dogfood/repository_scope.hpp"
#include "daemon/dogfood/status.hpp"
#include "daemon/store/session_events_after.hpp"
#include "daemon/store/session_folds.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::dogfood::service {

// Sessions judged at most: without a worktree path, and for one worktree.
// One more is read to learn whether any were left out.
inline constexpr std::int64_t kRecentSessionCap = 100;
inline constexpr std::int64_t kWorktreeSessionCap = 500;

enum class DogfoodEmptyReason { kNoSessions, kNoMatchingScope };
constexpr auto json_enum(DogfoodEmptyReason) {
  return json::enum_spec("DogfoodEmptyReason", "no_sessions", "no_matching_scope");
}

struct DogfoodNextActionResponse {
  std::vector<PersonalDogfoodStatus> statuses;
  std::vector<RepositoryScopeStatus> repositories;
  std::optional<DogfoodEmptyReason> empty_reason;  // only when no session was found
  bool truncated = false;

  friend bool operator==(const DogfoodNextActionResponse&, const DogfoodNextActionResponse&) = default;
};
DADID_JSON_RECORD(DogfoodNextActionResponse);


// The answer when no session was found.
DogfoodNextActionResponse empty_response(DogfoodEmptyReason reason);

// What one session's events show, folded as its agent: the part of its
// project's tally that the session brings.
struct SessionTally {
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  ProjectTally tally;
  // How many of the session's events it holds, and the last of them in
  // the session's order: a tally kept at a mark of as many events takes in
  // only the events appended after it.
  std::int64_t folded = 0;
  std::optional<store::EventOrderKey> last;
};
// Each session's tally at its mark, with the ledger they are read from:
// the events appended to a session since are read from it.
struct SessionTallies : store::SessionFolds<SessionTally> {
  SessionTallies(store::LedgerPool from, std::size_t sessions)
      : store::SessionFolds<SessionTally>(sessions), ledger(std::move(from)) {}
  store::LedgerPool ledger;
};

// Statuses and repository scopes of the given sessions (newest first), with
// `truncated` as passed in. With `kept`, a session whose events are as they
// were when its tally was kept there is not read again, and the tallies of
// those read are kept.
Result<DogfoodNextActionResponse> project(const store::AgentSessionStore& store,
                                          std::vector<protocol::AgentSession> sessions, bool truncated,
                                          SessionTallies* kept = nullptr);

// The whole service over the newest sessions, or those of one worktree: the
// sessions whose path normalises as the given one does (the grouping's rule,
// normalized_worktree_path). `kept` as for `project`.
Result<DogfoodNextActionResponse> next_action_response(const store::AgentSessionStore& store,
                                                       std::optional<std::string_view> worktree_path,
                                                       SessionTallies* kept = nullptr);

}  // namespace dadid::daemon::dogfood::service
