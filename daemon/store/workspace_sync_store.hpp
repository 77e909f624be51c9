#pragma once

// What the workspace uploader keeps beside its cursors: one health row per
// (workspace, task) for back-off and doctor, the items parked after repeated
// refusals, and the feedback outbox (rows not yet acknowledged, filled by an
// insert trigger).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/feedback.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

struct SyncHealth {
  std::string workspace_id;
  std::string task;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_success_at;
  std::int64_t failures_in_a_row = 0;
  // When the current run of failures began.
  std::optional<std::string> failing_since;
  std::optional<std::string> last_error;
  std::optional<std::string> next_attempt_at;
  // The item refused (400, 413, 422) on the last passes, and how many passes
  // in a row refused it.
  std::optional<std::string> refused_item_id;
  std::int64_t refused_in_a_row = 0;

  friend bool operator==(const SyncHealth&, const SyncHealth&) = default;
};

struct ParkedItem {
  std::string table_name;
  std::string item_id;
  std::int64_t status = 0;
  std::string error;
  std::string parked_at;

  friend bool operator==(const ParkedItem&, const ParkedItem&) = default;
};

class WorkspaceSyncStore {
 public:
  explicit WorkspaceSyncStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<SyncHealth>> health(std::string_view workspace_id, std::string_view task) const;
  // Every task's row of the workspace, by task name.
  Result<std::vector<SyncHealth>> health_all(std::string_view workspace_id) const;
  // Replaces the row of (workspace, task).
  Result<void> put_health(const SyncHealth& health) const;

  // Parks a refused event and moves the events cursor past it, in one
  // transaction, so later events follow.
  Result<void> park_event(std::string_view workspace_id, std::int64_t seq, const protocol::DadidEvent& event,
                          long status, std::string_view error, std::string_view parked_at) const;
  // Parks a refused feedback row; it stays in the outbox (kept on the
  // device) but is no longer offered.
  Result<void> park_feedback(std::string_view workspace_id, const protocol::Feedback& feedback, long status,
                             std::string_view error, std::string_view parked_at) const;
  // Oldest first.
  Result<std::vector<ParkedItem>> parked(std::string_view workspace_id) const;

  // Outbox feedback not parked for this workspace, in (created_at, id) order.
  Result<std::vector<protocol::Feedback>> feedback_outbox(std::string_view workspace_id, std::int64_t limit) const;
  // After an acknowledged upload: the row leaves the outbox and the
  // "feedback" cursor moves to it unless it already stands further on.
  Result<void> feedback_acknowledged(const protocol::Feedback& feedback) const;

  // Counts for doctor, each at most `cap`: events past the cursor (not
  // local-only), outbox feedback not parked, and parked items of a table.
  Result<std::int64_t> events_waiting(std::int64_t cap) const;
  Result<std::int64_t> feedback_waiting(std::string_view workspace_id, std::int64_t cap) const;
  Result<std::int64_t> parked_count(std::string_view workspace_id, std::string_view table_name,
                                    std::int64_t cap) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
