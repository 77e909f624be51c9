#pragma once

// The status of each worktree project: its next action, its newest sessions
// and events, and the repository it belongs to.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/confidence.hpp"
#include "daemon/dogfood/worktree_project.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::dogfood {

// How many session and event ids a status lists, newest first.
inline constexpr std::size_t kMaxRefs = 50;

// Session id to its linked repository.
using RepositoryMap = std::map<std::string, store::SessionRepositoryRef>;

// Every key is always written; a project without a repository has null ids.
struct PersonalDogfoodStatus {
  std::string label;
  std::optional<std::string> repository_id;
  std::optional<std::string> repository_label;
  ScopeKind scope_kind = ScopeKind::kSessionFallback;
  protocol::Confidence confidence = protocol::Confidence::kLow;
  DogfoodNextAction next_action = DogfoodNextAction::kWriteSpec;
  std::string next_action_label;
  std::string reason;
  std::vector<std::string> session_refs;
  std::vector<std::string> event_refs;

  friend bool operator==(const PersonalDogfoodStatus&, const PersonalDogfoodStatus&) = default;
};
DADID_JSON_RECORD(PersonalDogfoodStatus);

// The repository of the project's newest linked session, if any.
std::optional<store::SessionRepositoryRef> repository_of_project(const WorktreeProject& project,
                                                                 const RepositoryMap& repositories);

// One status per project, newest project (by latest session start) first.
std::vector<PersonalDogfoodStatus> personal_dogfood_status(
    const RepositoryMap& repositories,
    std::vector<std::pair<protocol::AgentSession, std::vector<protocol::AgentSessionEvent>>> pairs);

}  // namespace dadid::daemon::dogfood
