#pragma once

// The status of each worktree project: its next action, its newest sessions
// and events, and the repository it belongs to.

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The newest `kMaxRefs` of (time, id) pairs given one at a time; a pair
// older than all those kept is let go at once.
class NewestRefs {
 public:
  void add(std::string_view time, std::string_view id);
  // The pairs `other` keeps, given one at a time: the newest of two sets are
  // the newest of their newest.
  void merge(const NewestRefs& other);
  // The kept ids, newest first.
  std::vector<std::string> ids() const;

 private:
  std::vector<std::pair<std::string, std::string>> heap_;  // oldest on top
};

// What one project's events show, folded one event at a time, or merged
// from what each of its sessions' events show (the facts and the newest
// events of a project are those of its sessions taken together).
struct ProjectTally {
  DogfoodFacts facts;
  NewestRefs events;
  void fold(const protocol::AgentSessionEvent& e, const std::string& session_id, protocol::AgentKind agent);
  void merge(const ProjectTally& other);
};

// The repository of the project's newest linked session, if any.
std::optional<store::SessionRepositoryRef> repository_of_project(const WorktreeProject& project,
                                                                 const RepositoryMap& repositories);

// One status per project, newest project (by latest session start) first;
// `tallies[i]` holds what the events of `projects[i]` show.
std::vector<PersonalDogfoodStatus> statuses_of(const RepositoryMap& repositories,
                                               const std::vector<WorktreeProject>& projects,
                                               const std::vector<ProjectTally>& tallies);

// The same over sessions given with their events.
std::vector<PersonalDogfoodStatus> personal_dogfood_status(
    const RepositoryMap& repositories,
    std::vector<std::pair<protocol::AgentSession, std::vector<protocol::AgentSessionEvent>>> pairs);

}  // namespace dadid::daemon::dogfood
