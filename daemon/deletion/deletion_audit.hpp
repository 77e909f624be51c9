#pragma once

// Deleting a captured session or a stored memory removes data for good, so
// each deletion leaves two rows on the audit chain: an intent row before
// anything is removed and a completion row after, whose evidence says what
// was removed. A crash in between shows as an intent without completion.
// Row ids are derived from the row's content and the chain head, so the same
// deletion on the same head always gets the same id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/evidence.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::deletion {

// The answer of a session deletion.
struct DeleteOutcome {
  std::string session_id;
  bool session_removed = false;
  std::uint64_t events_removed = 0;
  std::uint64_t artifacts_removed = 0;
  bool draft_removed = false;
  bool memory_removed = false;

  friend bool operator==(const DeleteOutcome&, const DeleteOutcome&) = default;
};
DADID_JSON_RECORD(DeleteOutcome);

// The answer of a memory deletion.
struct MemoryDeleteOutcome {
  std::string memory_id;
  bool memory_removed = false;

  friend bool operator==(const MemoryDeleteOutcome&, const MemoryDeleteOutcome&) = default;
};
DADID_JSON_RECORD(MemoryDeleteOutcome);

// Compact JSON bodies, keys in field order.
std::string write_delete_outcome(const DeleteOutcome& outcome);
std::string write_memory_delete_outcome(const MemoryDeleteOutcome& outcome);

// Url evidence "dadid://delete/{kind}/{value}".
protocol::EvidenceRef url_ref(std::string_view kind, std::string_view value);
// url_ref("phase", "completed") or url_ref("phase", "intent").
protocol::EvidenceRef phase_ref(bool completed);

// What one deletion audit row says; the first evidence entry names the phase.
struct DeleteAuditArgs {
  std::vector<protocol::EvidenceRef> evidence;
  std::string target_id;
  std::string actor;        // the delete routes pass "user:local"
  std::string occurred_at;  // millis form, the same for both rows of one deletion
  protocol::AuditAction action = protocol::AuditAction::kSessionDeleted;

  // Evidence: the intent phase only.
  static DeleteAuditArgs intent(protocol::AuditAction action, std::string target_id, std::string actor,
                                std::string occurred_at);
};

// The completion row of a session deletion. Evidence in order: phase
// completed, events and artifacts removed (decimal), draft and session
// removed ("true"/"false"), then memory "pending_unsupported" when the back
// end could not delete the session's memories, else "removed".
DeleteAuditArgs completion_args(std::string target_id, std::string actor, std::string occurred_at,
                                const DeleteOutcome& outcome, bool memory_pending);

// "{action}|{target}|{time}|{phase}", the phase being the tail of the first
// evidence url ("intent" when there is no url evidence first).
std::string deletion_id_material(const DeleteAuditArgs& args);

// "aud_del_" + SHA-256 hex of "{material}|{previous hash or genesis}".
std::string deletion_audit_id(std::string_view material, const std::optional<std::string>& previous_hash);

// Appends one row on the chain head inside its own BEGIN IMMEDIATE
// transaction and returns it as stored. On failure the chain is unchanged.
Result<protocol::AuditRecord> append_delete_audit(const store::LedgerPool& pool, const DeleteAuditArgs& args);

}  // namespace dadid::daemon::deletion
