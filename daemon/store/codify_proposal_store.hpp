#pragma once

// What the daemon offered to codify into the harness file, and what the
// developer said about it, keyed by the instruction's word set so that
// restatements of one rule share a row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

namespace codify_proposals {

// 32 lowercase hex digits of SHA-256 over a label and the text's sorted,
// lower-cased alphanumeric word set: order, repetitions, punctuation, case and
// spacing do not change it.
std::string pattern_key(std::string_view text);

}  // namespace codify_proposals

struct CodifyProposalRow {
  std::optional<std::string> last_proposed_at;
  std::int64_t proposal_count = 0;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> accepted_at;
  friend bool operator==(const CodifyProposalRow&, const CodifyProposalRow&) = default;
};

// The developer's answer to a proposal; each names its own column.
enum class CodifyOutcome { kAccepted, kDismissed };

class CodifyProposalStore {
 public:
  explicit CodifyProposalStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<CodifyProposalRow>> get(std::string_view pattern_key) const;
  // The proposal was shown now: count it and restart its quiet window.
  Result<void> record_shown(std::string_view pattern_key, std::string_view rule_text, std::string_view now) const;
  Result<void> set_outcome(CodifyOutcome outcome, std::string_view pattern_key, std::string_view rule_text,
                           std::string_view now) const;

 private:
  LedgerPool pool_;
};

struct GateSuppressionRow {
  std::optional<std::string> answered_at;
  std::optional<std::string> declined_reason;
  friend bool operator==(const GateSuppressionRow&, const GateSuppressionRow&) = default;
};

// Whether the decision gate fired for a session on a local day, and whether
// the developer answered it.
class GateSuppressionStore {
 public:
  explicit GateSuppressionStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<GateSuppressionRow>> get(std::string_view session_id, std::string_view local_day) const;
  // Leaves an existing row (answered or not) as it is.
  Result<void> mark_fired(std::string_view session_id, std::string_view local_day) const;
  Result<void> mark_answered(std::string_view session_id, std::string_view local_day,
                             std::string_view answered_at) const;

 private:
  LedgerPool pool_;
};

// The record that a memory was uploaded to a hosted workspace.
class SharedMemoryStore {
 public:
  explicit SharedMemoryStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<void> mark_shared(std::string_view memory_id, std::string_view workspace_id,
                           std::string_view shared_at) const;
  Result<bool> is_shared(std::string_view memory_id, std::string_view workspace_id) const;
  static Result<void> delete_for_memory_in_tx(Connection& tx, std::string_view memory_id);

 private:
  LedgerPool pool_;
};

struct ShareApproval {
  std::string memory_id;
  std::string workspace_id;
  std::string approver;
  std::string approved_at;
  std::optional<std::string> memory_hash;
  std::optional<std::string> redaction_policy_version;
};

// A reviewer's approval of one memory snapshot for one workspace.
class ShareApprovalStore {
 public:
  explicit ShareApprovalStore(LedgerPool pool) : pool_(std::move(pool)) {}

  static Result<void> approve_in_tx(Connection& tx, const ShareApproval& approval);
  // Nothing without an approval; the stored hash (NULL on old rows) otherwise.
  Result<std::optional<std::optional<std::string>>> approved_hash(std::string_view memory_id,
                                                                  std::string_view workspace_id) const;
  static Result<void> delete_for_memory_in_tx(Connection& tx, std::string_view memory_id);

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
