#pragma once

// The append-only, hash-chained audit log. Every governed write appends its
// row inside its own BEGIN IMMEDIATE transaction; each row carries the hash
// of the row before it and its own SHA-256 over a canonical payload, so an
// edit, insertion or reordering of stored rows shows up on verification.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/memory.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// The shared audit record; `action` is the enum whose wire value fills the
// `action` column and the decision audit ids.
using AuditRecord = protocol::AuditRecord;
using protocol::AuditAction;

// Compact JSON of the whole record, the stored `raw_json`: keys in record
// order, absent optional keys omitted, `evidence` and `recordHash` always.
std::string write_audit_json(const AuditRecord& record);
// Reads a stored `raw_json`; unknown keys are refused.
Result<AuditRecord> read_audit_json(std::string_view text);

// The nine-key canonical payload (every key always present, absent as null).
nlohmann::json canonical_record_payload(const AuditRecord& record);
// SHA-256 of the compact canonical payload, 64 lowercase hex characters.
Result<std::string> canonical_record_hash(const AuditRecord& record);

// SHA-256 of the atom's compact JSON exactly as its record writer writes it
// (record key order, not re-sorted): the snapshot hash of a share approval.
Result<std::string> canonical_atom_hash(const protocol::MemoryAtom& atom);

// The newest row's record hash, or none on an empty chain.
Result<std::optional<std::string>> read_last_hash_with(Connection& conn);
// Writes a complete record (its record hash already set) as the next row.
Result<void> insert_audit_row(Connection& conn, const AuditRecord& record);

// "aud_{action}_{slug(decision)}_{slug(time)}", plus "_" and the first 8
// characters of the previous hash when the chain already has a row.
std::string derive_decision_audit_id(AuditAction action, std::string_view decision_id,
                                     std::string_view record_time, const std::optional<std::string>& prev_hash);

// Appends the audit row of a decision transition on `conn`, which the caller
// has placed inside BEGIN IMMEDIATE; returns the row's id.
Result<std::string> append_decision_audit(Connection& conn, AuditAction action, std::string_view decision_id,
                                          std::string_view record_time, std::string_view actor);
Result<std::string> append_decision_audit_with_detail(Connection& conn, AuditAction action,
                                                      std::string_view decision_id, std::string_view record_time,
                                                      std::string_view actor, std::optional<nlohmann::json> detail);

// Result of a chain walk: intact with its row count, or broken. When broken,
// `records` rows verified before it, so row `records + 1` (oldest first) broke.
struct ChainVerdict {
  bool intact = true;
  std::uint64_t records = 0;
};

class AuditStore {
 public:
  explicit AuditStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // The general append: `record` carries its id, time, actor, action, target,
  // workspace, evidence and detail; the previous hash and the record hash are
  // set here. `conn` must be inside the caller's BEGIN IMMEDIATE transaction.
  // Returns the record as stored.
  static Result<AuditRecord> append_with_id(Connection& conn, AuditRecord record);

  // Recomputes the whole chain from the stored JSON, oldest first.
  Result<ChainVerdict> verify_chain() const;

  // Every row's stored JSON, oldest first; with `since`, only rows that
  // occurred at or after it. Errors read "audit export: {cause}".
  Result<std::vector<std::string>> export_rows(const std::optional<std::string>& since) const;

  // The number of audit rows, or the database's own message when the count
  // cannot be read (status reports it as it stands).
  std::expected<std::int64_t, std::string> count_rows() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
