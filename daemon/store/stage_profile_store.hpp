#pragma once

// Where a developer stands on each project in the brainstorm, plan and
// execute loop: one row per (developer, project) in
// `workflow_stage_profiles`, derived from events that carry stage metadata.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/workflow_stage.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// The profile an event's stage metadata describes, or none when the event
// carries no "stage" text equal to a stage word. Missing or malformed
// metadata takes the defaults; the activity summary is cut to its first 200
// characters.
std::optional<protocol::WorkflowStageProfile> profile_from_stage_event(const protocol::DadidEvent& event,
                                                                       std::string_view updated_at);

class WorkflowStageProfileStore {
 public:
  explicit WorkflowStageProfileStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // One row per developer and project: a later profile replaces stage,
  // visibility, time and JSON; the id column keeps its first value. Two
  // pairs whose joined ids coincide keep two rows.
  Result<void> upsert(const protocol::WorkflowStageProfile& profile) const;
  // Every profile, most recently updated first.
  Result<std::vector<protocol::WorkflowStageProfile>> list_all() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
