/*
 * Builds the evidence for deletion audit rows, appends those rows to the hash chain and writes the
 * JSON answers of deletions. A caller makes its arguments with intent() or completion_args() and
 * hands them to append_delete_audit, which fixes the content part of the row id first and ties it
 * to the chain head inside the transaction. The first evidence entry must be the phase, because
 * the row id is derived from it. No state is kept here between calls; the chain head is read from
 * the ledger for each append.
 */
#include "daemon/deletion/deletion_audit.hpp"

#include <fmt/format.h>

#include "daemon/base/ids.hpp"
#include "daemon/pipeline/transaction.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::deletion {

namespace {

constexpr auto kDeleteOutcome = json::record<DeleteOutcome>(
    "DeleteOutcome", json::required("sessionId", &DeleteOutcome::session_id),
    json::required("sessionRemoved", &DeleteOutcome::session_removed),
    json::required("eventsRemoved", &DeleteOutcome::events_removed),
    json::required("artifactsRemoved", &DeleteOutcome::artifacts_removed),
    json::required("draftRemoved", &DeleteOutcome::draft_removed),
    json::required("memoryRemoved", &DeleteOutcome::memory_removed));

constexpr auto kMemoryDeleteOutcome = json::record<MemoryDeleteOutcome>(
    "MemoryDeleteOutcome", json::required("memoryId", &MemoryDeleteOutcome::memory_id),
    json::required("memoryRemoved", &MemoryDeleteOutcome::memory_removed));

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

DADID_JSON_RECORD_IMPL(DeleteOutcome, kDeleteOutcome)
DADID_JSON_RECORD_IMPL(MemoryDeleteOutcome, kMemoryDeleteOutcome)

std::string write_delete_outcome(const DeleteOutcome& outcome) { return json::write(outcome); }
std::string write_memory_delete_outcome(const MemoryDeleteOutcome& outcome) { return json::write(outcome); }

// The value is put in as given, without escaping. A phase value must hold no slash, since
// deletion_id_material takes what follows the last one.
protocol::EvidenceRef url_ref(std::string_view kind, std::string_view value) {
  return protocol::EvidenceRef{protocol::EvidenceRef::Url{fmt::format("dadid://delete/{}/{}", kind, value)}};
}

protocol::EvidenceRef phase_ref(bool completed) { return url_ref("phase", completed ? "completed" : "intent"); }

DeleteAuditArgs DeleteAuditArgs::intent(protocol::AuditAction action, std::string target_id, std::string actor,
                                        std::string occurred_at) {
  DeleteAuditArgs args;
  args.evidence = {phase_ref(false)};
  args.target_id = std::move(target_id);
  args.actor = std::move(actor);
  args.occurred_at = std::move(occurred_at);
  args.action = action;
  return args;
}

// The memory entry follows memory_pending and not outcome.memory_removed, so the caller has to
// keep the two in step. The action is fixed to a session deletion; delete_memory builds its own
// completion evidence.
DeleteAuditArgs completion_args(std::string target_id, std::string actor, std::string occurred_at,
                                const DeleteOutcome& outcome, bool memory_pending) {
  DeleteAuditArgs args;
  args.evidence = {
      phase_ref(true),
      url_ref("events", std::to_string(outcome.events_removed)),
      url_ref("artifacts", std::to_string(outcome.artifacts_removed)),
      url_ref("draft", bool_text(outcome.draft_removed)),
      url_ref("session", bool_text(outcome.session_removed)),
      url_ref("memory", memory_pending ? "pending_unsupported" : "removed"),
  };
  args.target_id = std::move(target_id);
  args.actor = std::move(actor);
  args.occurred_at = std::move(occurred_at);
  args.action = protocol::AuditAction::kSessionDeleted;
  return args;
}

std::string deletion_id_material(const DeleteAuditArgs& args) {
  // Stays "intent" when there is no evidence or when the first entry is not a url.
  std::string_view phase = "intent";
  if (!args.evidence.empty()) {
    if (const auto* url = std::get_if<protocol::EvidenceRef::Url>(&args.evidence.front().value)) {
      const std::string_view u = url->url;
      const auto slash = u.rfind('/');
      phase = slash == std::string_view::npos ? u : u.substr(slash + 1);
    }
  }
  return fmt::format("{}|{}|{}|{}", json::to_wire(args.action), args.target_id, args.occurred_at, phase);
}

// Mixing in the previous hash gives the same deletion a different id on a different chain head. An
// empty chain has no previous hash, and the word "genesis" stands in its place.
std::string deletion_audit_id(std::string_view material, const std::optional<std::string>& previous_hash) {
  const std::string input = fmt::format("{}|{}", material, previous_hash ? std::string_view(*previous_hash) : "genesis");
  return "aud_del_" + sha256_hex(input);
}

Result<protocol::AuditRecord> append_delete_audit(const store::LedgerPool& pool, const DeleteAuditArgs& args) {
  // Depends on the arguments alone, so it can be worked out before the transaction opens; the id
  // itself has to wait for the chain head.
  const std::string material = deletion_id_material(args);
  protocol::AuditRecord record;
  record.occurred_at = args.occurred_at;
  record.actor = args.actor;
  record.action = args.action;
  record.target_id = args.target_id;
  record.evidence = args.evidence;

  // Reading the head and inserting the row share one transaction, so no other writer can append in
  // between. Otherwise two rows could name the same predecessor and the chain would fork.
  auto appended = pipeline::in_step_tx(pool, "commit audit tx", [&](store::Connection& tx) -> Result<void> {
    auto previous = store::read_last_hash_with(tx);
    if (!previous) return fail(previous.error());
    // The order matters: the id needs the previous hash before the next line moves it away, and
    // the record hash is taken once the id and the previous hash are in place.
    record.id = deletion_audit_id(material, *previous);
    record.prev_record_hash = std::move(*previous);
    auto hash = store::canonical_record_hash(record);
    if (!hash) return fail(hash.error());
    record.record_hash = std::move(*hash);
    return store::insert_audit_row(tx, record);
  });
  // The lambda fills the record by reference, so after a commit it already holds the id and both
  // hashes. After a failure it is dropped and the error alone is returned.
  if (!appended) return fail(appended.error());
  return record;
}

}  // namespace dadid::daemon::deletion
