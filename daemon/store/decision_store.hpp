#pragma once

// The ledger's decisions table. `raw_json` holds the whole decision; the
// other columns are projections for filtering and ordering. Audited status
// changes run in BEGIN IMMEDIATE together with their audit row: they read the
// decision and then write it, and a deferred transaction would fail with
// SQLITE_BUSY_SNAPSHOT whenever another writer commits in between.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

class DecisionStore {
 public:
  explicit DecisionStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Writes the decision unless its id is already stored (the stored row then
  // stays as it is). True when a row was written. No transaction, no audit.
  Result<bool> insert_if_absent(const protocol::Decision& decision) const;

  Result<std::optional<protocol::Decision>> get(std::string_view id) const;
  // Newest `createdAt` first, ties by id; optionally only one status.
  Result<std::vector<protocol::Decision>> list(std::optional<protocol::DecisionStatus> status) const;
  // The same rows handed to `each` one at a time as they are read, in that
  // order or (oldest_first) its exact reverse, none of them kept. The first
  // row that does not decode fails the read, as it fails `list`.
  Result<void> each_listed(std::optional<protocol::DecisionStatus> status, bool oldest_first,
                           const std::function<void(protocol::Decision&&)>& each) const;

  // The `resolvedAt` of each decision of `status` (none where it is absent
  // or null), read from the stored record without decoding the rest; in no
  // particular order. A row whose record does not decode may still be read
  // here: `each_listed` is the one that refuses it.
  Result<void> each_resolved_at(protocol::DecisionStatus status,
                                const std::function<void(std::optional<std::string>&&)>& each) const;

  // Proposed to merged without an audit row. The update only applies while
  // the row is still proposed, so a rejection committed meanwhile stays.
  Result<protocol::Decision> merge(std::string_view id) const;

  // Proposed to `new_status` with one audit row of `action`, in one
  // transaction. Without a reason an earlier resolution reason stays.
  Result<protocol::Decision> transition_with_audit(std::string_view id, std::string_view resolved_at,
                                                   std::string_view actor, std::optional<std::string> reason,
                                                   protocol::AuditAction action,
                                                   protocol::DecisionStatus new_status) const;
  Result<protocol::Decision> reject_with_audit(std::string_view id, std::string_view resolved_at,
                                               std::string_view actor, std::optional<std::string> reason) const;

  // Inserts `successor` and marks the merged predecessor superseded by it,
  // with a decision_merged row for the successor, then a
  // decision_superseded row for the predecessor. Returns the first row's id.
  Result<std::string> supersede_with_audit(std::string_view predecessor_id, std::string_view at,
                                           std::string_view actor, std::string_view reason,
                                           const protocol::Decision& successor) const;

 private:
  LedgerPool pool_;
};

// "DecisionRejected" and so on: the action's name inside refusal messages.
std::string audit_action_debug_name(protocol::AuditAction action);

namespace decision_rows {

// Column "raw_json" of the current row, decoded with the capped reader.
Result<protocol::Decision> decode_row(const Statement& row);
// The decision, which must exist and be proposed.
Result<protocol::Decision> load_proposed(Connection& conn, std::string_view id, protocol::AuditAction action);
// Invalid input, in the decision reader's words, for a supersede reason over
// the free-text cap: stored, it would make the row unreadable.
Result<void> check_supersede_reason(std::string_view reason);
// A plain insert: an id already present fails by the primary key.
Result<void> insert_exec(Connection& conn, const protocol::Decision& decision);

}  // namespace decision_rows

namespace decision_resolution {

// The decision, which must exist and be merged.
Result<protocol::Decision> load_merged(Connection& conn, std::string_view id);

}  // namespace decision_resolution

}  // namespace dadid::daemon::store
