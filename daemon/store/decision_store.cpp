/*
 * Stores each decision as JSON in raw_json, with the fields used for lookup, filtering and
 * ordering copied into columns. merge and transition_with_audit take a decision out of Proposed,
 * and supersede_with_audit takes one out of Merged and links it to its successor. Each of them
 * checks the current status, then rewrites the JSON and the status column together. merge guards
 * its write with a condition in the UPDATE, while the other two load, write and append audit
 * entries inside one transaction. Reads go through decode_row, so a row that cannot be decoded
 * surfaces as a database error.
 */
#include "daemon/store/decision_store.hpp"

#include <exception>

#include <fmt/format.h>

#include "daemon/store/audit.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = ::dadid::json;
using protocol::AuditAction;
using protocol::Decision;
using protocol::DecisionStatus;

namespace {

// Both inserts name the columns in the order insert_with binds them. They differ on an id that is
// already stored: this one fails, the other adds no row.
constexpr std::string_view kInsert =
    "INSERT INTO decisions (id, status, kind, scope, session_id, superseded_by, created_at, raw_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertOrIgnore =
    "INSERT OR IGNORE INTO decisions (id, status, kind, scope, session_id, superseded_by, created_at, raw_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectOne = "SELECT raw_json FROM decisions WHERE id = ?";

Result<std::string> serialize(const Decision& decision) {
  // Catching here lets callers inside a transaction lambda handle a failed write of the JSON like
  // any other error Result.
  try {
    return protocol::write_decision(decision);
  } catch (const std::exception& e) {
    return fail(db_error("serialize decision", e.what()));
  }
}

// Runs one of the two inserts; returns the rows it added.
Result<std::int64_t> insert_with(Connection& conn, std::string_view sql, std::string_view context,
                                 const Decision& decision) {
  DADID_ASSIGN_OR_RETURN(auto raw, serialize(decision));
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::string(context)));
  // The columns come from the same decision that was serialized into raw, which keeps the two in
  // step from the first write on.
  DADID_TRY(st.bind_all(decision.id, pj::to_wire(decision.status), pj::to_wire(decision.kind),
                        pj::to_wire(decision.scope), decision.session_id, decision.superseded_by, decision.created_at,
                        raw));
  DADID_TRY(st.run());
  // The count belongs to the connection's latest write, so it is read before anything else runs
  // there. It is 0 when OR IGNORE skipped a stored id.
  return conn.changes();
}

// One decision by id on `conn`; failures read "{context}: {cause}".
Result<std::optional<Decision>> select_one(Connection& conn, std::string_view id, std::string_view context) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(kSelectOne, std::string(context)));
  DADID_TRY(st.bind_all(id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // No row is a normal result here; each caller decides whether absence is an error and words it.
  if (!row) return std::optional<Decision>();
  DADID_ASSIGN_OR_RETURN(auto decision, decision_rows::decode_row(st));
  return std::optional<Decision>(std::move(decision));
}

std::string status_name(DecisionStatus status) { return std::string(protocol::decision_status_name(status)); }

}  // namespace

std::string audit_action_debug_name(AuditAction action) {
  // The wire name in CamelCase: "decision_rejected" reads "DecisionRejected".
  std::string out;
  bool upper = true;
  for (char ch : pj::to_wire(action)) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    // Only a to z are shifted, by plain character arithmetic, so digits pass unchanged and no
    // locale plays a part. In "decision_rejected" the underscore sets upper, the following r
    // becomes R, and the flag is cleared for the letters after it.
    out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    upper = false;
  }
  return out;
}

namespace decision_rows {

// The query must select raw_json first. Text the reader refuses is reported as a database error,
// not as invalid input, because it came from storage and not from the caller.
Result<Decision> decode_row(const Statement& row) {
  if (row.column_is_null(0)) return fail(db_error("read raw_json", "unexpected NULL"));
  auto decision = protocol::read_decision(row.column_text(0));
  if (!decision) return fail(db_error("decode decision", decision.error().text()));
  return std::move(*decision);
}

// Has to run on the connection of the caller's open transaction. The status checked here is then
// still the current one when the caller stamps the row.
Result<Decision> load_proposed(Connection& conn, std::string_view id, AuditAction action) {
  DADID_ASSIGN_OR_RETURN(auto found, select_one(conn, id, "load decision"));
  if (!found) return fail(DaemonError::not_found(fmt::format("transition: decision {}", id)));
  if (found->status != DecisionStatus::kProposed) {
    return fail(
        DaemonError::invalid_input(fmt::format("decision {} is {} ({}), only Proposed decisions can be transitioned",
                                               id, status_name(found->status), audit_action_debug_name(action))));
  }
  return std::move(*found);
}

Result<void> check_supersede_reason(std::string_view reason) {
  // Measured in bytes, so a reason with multi-byte characters reaches the cap with fewer
  // characters. Exactly the cap is accepted.
  if (reason.size() <= protocol::kDecisionTextCap) return {};
  // The decision reader's own wording for the field.
  return fail(DaemonError::invalid_input(fmt::format("decision supersedeReason exceeds {}-byte cap: {} bytes",
                                                     protocol::kDecisionTextCap, reason.size())));
}

// Uses the failing insert, so a duplicate id ends the caller's transaction with an error. The row
// count is dropped because a plain insert that succeeds has added its row.
Result<void> insert_exec(Connection& conn, const Decision& decision) {
  DADID_TRY(insert_with(conn, kInsert, "insert decision", decision));
  return {};
}

}  // namespace decision_rows

namespace decision_resolution {

Result<Decision> load_merged(Connection& conn, std::string_view id) {
  DADID_ASSIGN_OR_RETURN(auto found, select_one(conn, id, "load predecessor"));
  if (!found) return fail(DaemonError::not_found(fmt::format("resolve: decision {}", id)));
  // A decision that is already superseded is refused too, so a second successor cannot overwrite
  // the first link.
  if (found->status != DecisionStatus::kMerged) {
    return fail(DaemonError::invalid_input(
        fmt::format("decision {} is {}, only Merged decisions can be superseded", id, status_name(found->status))));
  }
  return std::move(*found);
}

}  // namespace decision_resolution

Result<bool> DecisionStore::insert_if_absent(const Decision& decision) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "insert_if_absent decision"));
  DADID_ASSIGN_OR_RETURN(auto added, insert_with(conn.get(), kInsertOrIgnore, "insert_if_absent decision", decision));
  // False means the id was already stored; that row is neither compared with the new decision nor
  // updated.
  return added > 0;
}

Result<std::optional<Decision>> DecisionStore::get(std::string_view id) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "get decision"));
  return select_one(conn.get(), id, "get decision");
}

Result<std::vector<Decision>> DecisionStore::list(std::optional<DecisionStatus> status) const {
  std::vector<Decision> out;
  // Decisions collected before a failure are dropped, so the caller gets the full list or an
  // error.
  DADID_TRY(each_listed(status, false, [&](Decision&& d) { out.push_back(std::move(d)); }));
  return out;
}

Result<void> DecisionStore::each_listed(std::optional<DecisionStatus> status, bool oldest_first,
                                        const std::function<void(Decision&&)>& each) const {
  constexpr std::string_view kContext = "list decisions";
  // Ids are unique, so the oldest-first order is the newest-first one
  // reversed, ties included.
  static constexpr std::string_view kStatements[2][2] = {
      {"SELECT raw_json FROM decisions ORDER BY created_at DESC, id ASC",
       "SELECT raw_json FROM decisions ORDER BY created_at ASC, id DESC"},
      {"SELECT raw_json FROM decisions WHERE status = ? ORDER BY created_at DESC, id ASC",
       "SELECT raw_json FROM decisions WHERE status = ? ORDER BY created_at ASC, id DESC"},
  };
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(kStatements[status ? 1 : 0][oldest_first ? 1 : 0],
                                                std::string(kContext)));
  // The unfiltered statements have no placeholder, so there is nothing to bind for them.
  if (status) DADID_TRY(st.bind_all(pj::to_wire(*status)));
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return {};
    DADID_ASSIGN_OR_RETURN(auto decision, decision_rows::decode_row(st));
    // Runs while the statement is open and the connection is held, so a callback that uses the
    // store needs a second connection. If a later row fails, the decisions already handed over
    // stay with the caller.
    each(std::move(decision));
  }
}

Result<void> DecisionStore::each_resolved_at(DecisionStatus status,
                                             const std::function<void(std::optional<std::string>&&)>& each) const {
  constexpr std::string_view kContext = "list decision resolution times";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // SQLite picks the single field out of the JSON, so no decision is decoded here. json_extract
  // gives NULL for a missing key and for a JSON null alike; both arrive as an empty optional, and
  // the callback still runs once per row.
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("SELECT json_extract(raw_json, '$.resolvedAt') FROM decisions WHERE status = ?",
                                       std::string(kContext)));
  DADID_TRY(st.bind_all(pj::to_wire(status)));
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return {};
    each(st.column_is_null(0) ? std::optional<std::string>() : std::optional<std::string>(st.column_text(0)));
  }
}

Result<Decision> DecisionStore::merge(std::string_view id) const {
  // Shared by the check before the write and the one after a write that matched nothing, so both
  // report a refusal in the same words.
  auto refusal = [&](const std::optional<Decision>& current) -> DaemonError {
    if (!current) return DaemonError::not_found(fmt::format("merge: decision {}", id));
    return DaemonError::invalid_input(fmt::format("merge: decision {} is {}, only Proposed decisions can be merged",
                                                  id, status_name(current->status)));
  };
  DADID_ASSIGN_OR_RETURN(auto found, get(id));
  if (!found || found->status != DecisionStatus::kProposed) return fail(refusal(found));
  Decision decision = std::move(*found);
  // Only the status changes. Unlike transition_with_audit, this sets no resolved_at and appends no
  // audit entry.
  decision.status = DecisionStatus::kMerged;
  DADID_ASSIGN_OR_RETURN(auto raw, serialize(decision));
  // Declared outside the block so that the connection is released before the second get acquires
  // one.
  std::int64_t changed = 0;
  {
    DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "merge stamp"));
    // Only while still proposed: a rejection or supersession committed since
    // the read above is final and must not be overwritten.
    DADID_ASSIGN_OR_RETURN(
        auto st, conn->prepare("UPDATE decisions SET status = ?, raw_json = ? WHERE id = ? AND status = 'proposed'",
                               "merge stamp"));
    DADID_TRY(st.bind_all(pj::to_wire(DecisionStatus::kMerged), raw, id));
    DADID_TRY(st.run());
    changed = conn->changes();
  }
  if (changed > 0) return decision;
  // No row matched, so the decision changed or disappeared after the first read. If it was
  // rejected in between, this read finds the rejected row and the refusal names that status
  // instead of the outdated one.
  DADID_ASSIGN_OR_RETURN(auto again, get(id));
  if (again && again->status == DecisionStatus::kProposed) {
    // Nothing moves a decision back to proposed, so this is not expected.
    return fail(db_error("merge stamp", "the decision changed while it was merged; try again"));
  }
  return fail(refusal(again));
}

Result<Decision> DecisionStore::transition_with_audit(std::string_view id, std::string_view resolved_at,
                                                      std::string_view actor, std::optional<std::string> reason,
                                                      AuditAction action, DecisionStatus new_status) const {
  return rows::transaction(pool_, {"transition begin", "transition commit"}, [&](Connection& conn) -> Result<Decision> {
    DADID_ASSIGN_OR_RETURN(auto decision, decision_rows::load_proposed(conn, id, action));
    decision.status = new_status;
    decision.resolved_at = std::string(resolved_at);
    // Without a reason the stored resolution_reason stays as it is. The move empties the captured
    // argument, so the lambda can use it for one run only.
    if (reason) decision.resolution_reason = std::move(reason);
    DADID_ASSIGN_OR_RETURN(auto raw, serialize(decision));
    // Needs no status condition, unlike the UPDATE in merge, because load_proposed has checked the
    // status within this same transaction.
    DADID_ASSIGN_OR_RETURN(
        auto st, conn.prepare("UPDATE decisions SET status = ?, raw_json = ? WHERE id = ?", "transition stamp"));
    DADID_TRY(st.bind_all(pj::to_wire(new_status), raw, id));
    DADID_TRY(st.run());
    // Appended inside the transaction, so the new status and its audit entry are committed
    // together.
    DADID_TRY(append_decision_audit(conn, action, id, resolved_at, actor));
    return decision;
  });
}

Result<Decision> DecisionStore::reject_with_audit(std::string_view id, std::string_view resolved_at,
                                                  std::string_view actor, std::optional<std::string> reason) const {
  // Action and status have to agree: the audit log records the first and the row stores the
  // second.
  return transition_with_audit(id, resolved_at, actor, std::move(reason), AuditAction::kDecisionRejected,
                               DecisionStatus::kRejected);
}

Result<std::string> DecisionStore::supersede_with_audit(std::string_view predecessor_id, std::string_view at,
                                                        std::string_view actor, std::string_view reason,
                                                        const Decision& successor) const {
  // A reason the reader refuses would leave a row no list can read back.
  DADID_TRY(decision_rows::check_supersede_reason(reason));
  const TxTexts texts{"supersede begin", "supersede commit"};
  return rows::transaction(pool_, texts, [&](Connection& conn) -> Result<std::string> {
    DADID_ASSIGN_OR_RETURN(auto predecessor, decision_resolution::load_merged(conn, predecessor_id));
    // The successor goes in before the predecessor names it, so superseded_by refers to an
    // existing row. It keeps the status it arrived with, and the audit below records it as merged,
    // so the caller has to pass one that is already Merged.
    DADID_TRY(decision_rows::insert_exec(conn, successor));
    predecessor.status = DecisionStatus::kSuperseded;
    predecessor.superseded_by = successor.id;
    predecessor.supersede_reason = std::string(reason);
    predecessor.resolved_at = std::string(at);
    DADID_ASSIGN_OR_RETURN(auto raw, serialize(predecessor));
    // superseded_by lives in a column and in the JSON, and both are written here from
    // successor.id.
    DADID_ASSIGN_OR_RETURN(
        auto st,
        conn.prepare("UPDATE decisions SET status = ?, superseded_by = ?, raw_json = ? WHERE id = ?", "resolve stamp"));
    DADID_TRY(st.bind_all(pj::to_wire(DecisionStatus::kSuperseded), successor.id, raw, predecessor_id));
    DADID_TRY(st.run());
    // The successor's merge is logged first, and the value returned for that entry is the result
    // of the whole call. What the predecessor's entry returns is checked for failure and then
    // dropped.
    DADID_ASSIGN_OR_RETURN(auto merged_id,
                           append_decision_audit(conn, AuditAction::kDecisionMerged, successor.id, at, actor));
    DADID_TRY(append_decision_audit(conn, AuditAction::kDecisionSuperseded, predecessor_id, at, actor));
    return merged_id;
  });
}

}  // namespace dadid::daemon::store
