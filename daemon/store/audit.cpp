/*
 * Maintains the audit table as a hash chain in which each record carries the hash of the one
 * before it. Appending reads the last hash, links the new record to it, hashes the record and
 * inserts it, in that order; verify_chain repeats the same hashing from the first row on. Reading
 * the last hash and inserting are separate statements, so the caller's connection must hold a
 * write transaction around an append, or two writers could link to the same predecessor.
 */
#include "daemon/store/audit.hpp"

#include <algorithm>
#include <array>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/slug.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

constexpr std::size_t kSlugMax = 48;

}  // namespace

std::string write_audit_json(const AuditRecord& record) { return protocol::write_audit_record(record); }

Result<AuditRecord> read_audit_json(std::string_view text) {
  auto record = protocol::read_audit_record(text);
  if (!record) return fail(DaemonError::database("deserialize audit: " + record.error().text()));
  return std::move(*record);
}

nlohmann::json canonical_record_payload(const AuditRecord& record) { return protocol::canonical_payload(record); }

// The payload must not depend on record_hash: append_decision_audit_with_detail hashes while that
// field is still unset, and verify_chain hashes with it filled in.
Result<std::string> canonical_record_hash(const AuditRecord& record) {
  // Both append and verification hash exactly these bytes.
  return sha256_hex(pj::write_value(canonical_record_payload(record)));
}

// Hashes the atom's complete written JSON, so a change in how the writer lays out or orders fields
// changes the hash of an unchanged atom.
Result<std::string> canonical_atom_hash(const protocol::MemoryAtom& atom) {
  return sha256_hex(protocol::write_memory_atom(atom));
}

Result<std::optional<std::string>> read_last_hash_with(Connection& conn) {
  DADID_ASSIGN_OR_RETURN(
      auto st, conn.prepare("SELECT record_hash FROM audit ORDER BY sequence DESC LIMIT 1", "select last audit hash"));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // An empty table yields nullopt, so the first record is stored without a predecessor, which is
  // also the state verify_chain starts from.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

// The record must already have its final hashes, because raw_json is written from it here and
// verify_chain reads that text back, not the separate columns. The sequence is not bound; the
// table supplies it.
Result<void> insert_audit_row(Connection& conn, const AuditRecord& r) {
  const std::string raw = write_audit_json(r);
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn.prepare(
          "INSERT INTO audit (id, occurred_at, actor, action, target_id, workspace_id, prev_record_hash, record_hash, "
          "raw_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          "insert audit"));
  DADID_TRY(st.bind_all(r.id, r.occurred_at, r.actor, pj::to_wire(r.action), r.target_id, r.workspace_id,
                        r.prev_record_hash, r.record_hash, raw));
  return st.run();
}

std::string derive_decision_audit_id(AuditAction action, std::string_view decision_id,
                                     std::string_view record_time, const std::optional<std::string>& prev_hash) {
  std::string id = "aud_";
  id.append(pj::to_wire(action))
      .append("_")
      .append(protocol::slug(decision_id, kSlugMax))
      .append("_")
      .append(protocol::slug(record_time, kSlugMax));
  // The suffix separates repeats of one action on one decision at the same time. A previous hash
  // starting "3fa9c1d07b22" adds "_3fa9c1d0"; the first record in the chain gets no suffix.
  if (prev_hash) id.append("_").append(prev_hash->substr(0, 8));
  return id;
}

Result<std::string> append_decision_audit(Connection& conn, AuditAction action, std::string_view decision_id,
                                          std::string_view record_time, std::string_view actor) {
  return append_decision_audit_with_detail(conn, action, decision_id, record_time, actor, std::nullopt);
}

Result<std::string> append_decision_audit_with_detail(Connection& conn, AuditAction action,
                                                      std::string_view decision_id, std::string_view record_time,
                                                      std::string_view actor, std::optional<nlohmann::json> detail) {
  DADID_ASSIGN_OR_RETURN(auto prev, read_last_hash_with(conn));
  AuditRecord r;
  r.id = derive_decision_audit_id(action, decision_id, record_time, prev);
  r.occurred_at = record_time;
  r.actor = actor;
  r.action = action;
  r.target_id = std::string(decision_id);
  r.detail = std::move(detail);
  r.prev_record_hash = prev;
  // Every other field has to be set by now, since a hashed field changed later would make
  // verification fail on this row.
  DADID_ASSIGN_OR_RETURN(auto hash, canonical_record_hash(r));
  r.record_hash = std::move(hash);
  DADID_TRY(insert_audit_row(conn, r));
  return r.id;
}

Result<AuditRecord> AuditStore::append_with_id(Connection& conn, AuditRecord record) {
  DADID_ASSIGN_OR_RETURN(auto prev, read_last_hash_with(conn));
  // Replaces any link the caller supplied; the id, by contrast, is kept as given.
  record.prev_record_hash = std::move(prev);
  DADID_ASSIGN_OR_RETURN(auto hash, canonical_record_hash(record));
  record.record_hash = std::move(hash);
  DADID_TRY(insert_audit_row(conn, record));
  return record;
}

Result<ChainVerdict> AuditStore::verify_chain() const {
  auto conn = pool_.acquire();
  if (!conn) return fail(DaemonError::database("load audit chain: " + conn.error().payload()));
  // Rows are walked as they are read: the statement's read snapshot keeps the
  // walk consistent without holding the whole chain in memory.
  DADID_ASSIGN_OR_RETURN(auto st,
                         (*conn)->prepare("SELECT raw_json FROM audit ORDER BY sequence ASC", "load audit chain"));
  ChainVerdict verdict;
  std::optional<std::string> previous;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    DADID_ASSIGN_OR_RETURN(auto record, read_audit_json(st.column_text(0)));
    // The link is checked before the content, and a break ends the walk with the number of rows
    // that held: if the third row is the first bad one, records is 2. A row that cannot be read or
    // parsed is returned as an error instead of a broken verdict.
    if (record.prev_record_hash != previous) return ChainVerdict{false, verdict.records};
    DADID_ASSIGN_OR_RETURN(auto hash, canonical_record_hash(record));
    if (hash != record.record_hash) return ChainVerdict{false, verdict.records};
    previous = std::move(hash);
    ++verdict.records;
  }
  return verdict;
}

Result<std::vector<std::string>> AuditStore::export_rows(const std::optional<std::string>& since) const {
  constexpr std::string_view kContext = "audit export";
  // The lower bound is inclusive and is passed as text, so since should use the same time format
  // as the stored values. Rows come out in chain order, not sorted by time.
  DADID_ASSIGN_OR_RETURN(
      auto q, since ? rows::query(pool_, kContext,
                                  "SELECT raw_json FROM audit WHERE occurred_at >= ? ORDER BY sequence ASC", *since)
                    : rows::query(pool_, kContext, "SELECT raw_json FROM audit ORDER BY sequence ASC"));
  return rows::texts(q.st);
}

std::expected<std::int64_t, std::string> AuditStore::count_rows() const {
  auto conn = pool_.acquire();
  if (!conn) return std::unexpected(conn.error().payload());
  auto st = (*conn)->prepare("SELECT COUNT(*) FROM audit", "count audit");
  // The message is the connection's latest error, so it is fetched before the connection is used
  // again.
  if (!st) return std::unexpected((*conn)->last_error_message());
  auto row = st->step();
  if (!row) return std::unexpected((*conn)->last_error_message());
  if (!*row) return std::unexpected(std::string("count returned no row"));
  return st->column_int64(0);
}

}  // namespace dadid::daemon::store
