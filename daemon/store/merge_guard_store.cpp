/*
 * Keeps the merge guard's mode in the settings table and its evaluations, bypasses, mode changes
 * and heartbeats in tables of their own. Operations ending in _tx work on the connection they are
 * given and neither begin nor commit; the others take a connection from the pool for the call.
 * Writes go through run_on, which reports the changed row count that seeding and evaluation
 * inserts turn into their answer. The recent lists go through read_rows with one mapping function
 * per row type. Reading the mode falls back to advisory when the row is missing or its text is
 * unknown, but a database failure is still returned as an error.
 */
#include "daemon/store/merge_guard_store.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/record.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

// The rows as written to the audit log: an evaluation leaves out its dedupe
// key, a bypass its reason; an absent pull request number is written as null.
constexpr auto kEvaluationJson = pj::record<EvaluationRow>(
    "EvaluationRow", pj::required("evaluationId", &EvaluationRow::evaluation_id),
    pj::required("workspaceRoot", &EvaluationRow::workspace_root), pj::required("repo", &EvaluationRow::repo),
    pj::required("commandKind", &EvaluationRow::command_kind),
    pj::optional("prNumber", &EvaluationRow::pr_number).write_null(),
    pj::required("decision", &EvaluationRow::decision), pj::required("mode", &EvaluationRow::mode),
    pj::required("evidenceBasis", &EvaluationRow::evidence_basis),
    pj::required("createdAt", &EvaluationRow::created_at));

constexpr auto kBypassJson = pj::record<BypassRow>(
    "BypassRow", pj::required("bypassId", &BypassRow::bypass_id),
    pj::required("workspaceRoot", &BypassRow::workspace_root), pj::required("repo", &BypassRow::repo),
    pj::required("commandKind", &BypassRow::command_kind), pj::optional("prNumber", &BypassRow::pr_number).write_null(),
    pj::required("createdAt", &BypassRow::created_at));

// Mode changes and heartbeats are written with all their fields. The specs list fields one by one,
// so a field added to a row struct stays out of the JSON until it is added to the spec as well.
constexpr auto kModeChangeJson = pj::record<ModeChangeRow>(
    "ModeChangeRow", pj::required("changeId", &ModeChangeRow::change_id),
    pj::required("oldMode", &ModeChangeRow::old_mode), pj::required("newMode", &ModeChangeRow::new_mode),
    pj::required("actor", &ModeChangeRow::actor), pj::required("createdAt", &ModeChangeRow::created_at));

constexpr auto kHeartbeatJson = pj::record<HeartbeatRow>("HeartbeatRow", pj::required("host", &HeartbeatRow::host),
                                                         pj::required("sessionId", &HeartbeatRow::session_id),
                                                         pj::required("lastSeen", &HeartbeatRow::last_seen));

template <class Row, class Spec>
std::string write_row(const Row& row, const Spec& spec) {
  std::string out;
  pj::write_record(out, row, spec);
  return out;
}

// Shared by get_mode and get_mode_tx. It takes the connection from the caller so that a read
// inside a transaction sees what that transaction has already written.
Result<MergeGuardMode> read_mode(Connection& conn) {
  constexpr std::string_view kContext = "get merge_guard.mode";
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT value FROM app_settings WHERE key = ?", std::string(kContext)));
  DADID_TRY(st.bind(1, kMergeGuardModeKey));
  DADID_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return MergeGuardMode::Advisory;
  return parse_mode_fail_safe(st.column_text(0));
}

// Runs one statement with `args` on `conn`; returns the rows it changed.
template <class... Args>
Result<std::int64_t> run_on(Connection& conn, std::string_view sql, std::string_view context, const Args&... args) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::string(context)));
  DADID_TRY(st.bind_all(args...));
  DADID_TRY(st.run());
  // SQLite keeps this count per connection and for the latest write only, so it has to be read
  // before another statement changes rows on `conn`. An insert that a conflict clause turned into
  // nothing counts as 0.
  return conn.changes();
}

// Binds a single parameter, so `sql` must have exactly one placeholder, the LIMIT. A limit of 0
// gives an empty list, and SQLite takes a negative one as no limit. `read` must copy what it needs
// out of the statement, since the next step moves on to another row.
template <class Row, class Read>
Result<std::vector<Row>> read_rows(Connection& conn, std::string_view sql, std::string_view context,
                                   std::int64_t limit, Read&& read) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, std::string(context)));
  DADID_TRY(st.bind(1, limit));
  std::vector<Row> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) { out.push_back(read(s)); }));
  return out;
}

}  // namespace

std::string to_json(const EvaluationRow& row) { return write_row(row, kEvaluationJson); }
std::string to_json(const BypassRow& row) { return write_row(row, kBypassJson); }
std::string to_json(const ModeChangeRow& row) { return write_row(row, kModeChangeJson); }
std::string to_json(const HeartbeatRow& row) { return write_row(row, kHeartbeatJson); }

// Unknown text is not an error for the caller: a damaged or unfamiliar setting yields a usable
// mode, and the warning is the only sign of it. The stored row is left as it is, so each later
// read warns again.
MergeGuardMode parse_mode_fail_safe(std::string_view text) {
  if (auto mode = protocol::merge_guard_mode_from_token(text)) return *mode;
  spdlog::warn("merge_guard.mode has an unknown value; defaulting to advisory (fail-safe) value={}",
               quote_literal(text));
  return MergeGuardMode::Advisory;
}

Result<MergeGuardMode> MergeGuardStore::get_mode() const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "get merge_guard.mode"));
  return read_mode(conn.get());
}

// To record the old mode in a mode-change row, call this before set_mode_tx; afterwards the same
// transaction already reads the new mode.
Result<MergeGuardMode> MergeGuardStore::get_mode_tx(Connection& tx) const { return read_mode(tx); }

// Writes only the setting. The matching history row is a separate insert_mode_change_tx call,
// which belongs on the same `tx` so that both are committed or rolled back together.
Result<void> MergeGuardStore::set_mode_tx(Connection& tx, MergeGuardMode mode, std::string_view now) const {
  DADID_TRY(run_on(tx,
                   "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                   "value = excluded.value, updated_at = excluded.updated_at",
                   "set merge_guard.mode", kMergeGuardModeKey, protocol::merge_guard_mode_token(mode), now));
  return {};
}

// The test for an existing mode and the insert are one statement, so two processes seeding at the
// same moment cannot both store a mode: one gets a count of 1 and true, the other 0 and false. The
// mode already stored is not compared with `mode`, so false does not mean that they are equal.
Result<bool> MergeGuardStore::seed_mode_if_absent(MergeGuardMode mode, std::string_view now) const {
  constexpr std::string_view kContext = "seed merge_guard.mode";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      const std::int64_t changed,
      run_on(conn.get(), "INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)", kContext,
             kMergeGuardModeKey, protocol::merge_guard_mode_token(mode), now));
  return changed > 0;
}

// The row carries its modes as plain strings, which are stored as given; nothing here checks that
// they are valid mode tokens or that they agree with the setting.
Result<void> MergeGuardStore::insert_mode_change_tx(Connection& tx, const ModeChangeRow& row) const {
  DADID_TRY(run_on(tx,
                   "INSERT INTO merge_guard_mode_changes (change_id, old_mode, new_mode, actor, created_at) VALUES (?, "
                   "?, ?, ?, ?)",
                   "insert merge_guard mode change", row.change_id, row.old_mode, row.new_mode, row.actor,
                   row.created_at));
  return {};
}

// The reason is stored here although to_json leaves it out, so the table is where it can be read
// back.
Result<void> MergeGuardStore::insert_bypass_tx(Connection& tx, const BypassRow& row) const {
  DADID_TRY(
      run_on(tx,
             "INSERT INTO merge_guard_bypasses (bypass_id, workspace_root, repo, command_kind, pr_number, reason, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             "insert merge_guard bypass", row.bypass_id, row.workspace_root, row.repo, row.command_kind, row.pr_number,
             row.reason, row.created_at));
  return {};
}

// Only a clash on dedupe_key is absorbed, and then the earlier row stays unchanged, including its
// decision and time. Breaking another constraint of the table still returns an error. The count
// tells the caller whether this evaluation is new.
Result<std::int64_t> MergeGuardStore::insert_evaluation_tx(Connection& tx, const EvaluationRow& row) const {
  return run_on(tx,
                "INSERT INTO merge_guard_evaluations (evaluation_id, workspace_root, repo, command_kind, pr_number, "
                "decision, mode, evidence_basis, created_at, dedupe_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
                "CONFLICT(dedupe_key) DO NOTHING",
                "insert merge_guard evaluation", row.evaluation_id, row.workspace_root, row.repo, row.command_kind,
                row.pr_number, row.decision, row.mode, row.evidence_basis, row.created_at, row.dedupe_key);
}

// Keeps one row per host and session, so repeated check-ins do not grow the table. The time
// written last wins even if it is earlier than the stored one.
Result<void> MergeGuardStore::record_heartbeat(std::string_view host, std::string_view session_id,
                                               std::string_view last_seen) const {
  constexpr std::string_view kContext = "record merge_guard heartbeat";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_TRY(run_on(conn.get(),
                   "INSERT INTO merge_guard_hook_heartbeats (host, session_id, last_seen) VALUES (?, ?, ?) ON "
                   "CONFLICT(host, session_id) DO UPDATE SET last_seen = excluded.last_seen",
                   kContext, host, session_id, last_seen));
  return {};
}

Result<bool> MergeGuardStore::has_recent_guard_activity(std::string_view workspace_root, std::string_view repo,
                                                        std::string_view since) const {
  constexpr std::string_view kContext = "probe recent guard activity";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The LIMIT applies to the whole UNION ALL, so one row from either table is enough. Evaluations
  // count only when they blocked, while a bypass counts whatever its reason. The times are
  // compared as stored, so `since` must use the same timestamp format as created_at.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT 1 FROM merge_guard_evaluations WHERE workspace_root = ? AND "
                                                "repo = ? AND created_at >= ? AND decision = "
                                                "'block' UNION ALL SELECT 1 FROM merge_guard_bypasses WHERE "
                                                "workspace_root = ? AND repo = ? AND created_at >= ? "
                                                "LIMIT 1",
                                                std::string(kContext)));
  // Each half of the union has its own placeholders, so the same three values are bound twice, in
  // the same order.
  DADID_TRY(st.bind_all(workspace_root, repo, since, workspace_root, repo, since));
  return st.step();
}

// The limit applies to each list separately: 5 can return up to 15 rows. The three queries share a
// connection, but no transaction is opened around them, so a write between two of them can show in
// a later list and not in an earlier one. If one query fails, the whole call fails and no partial
// result is returned.
Result<RecentActivity> MergeGuardStore::recent_activity(std::int64_t limit) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "recent merge_guard evaluations"));
  RecentActivity out;
  DADID_ASSIGN_OR_RETURN(
      out.evaluations,
      read_rows<EvaluationRow>(
          conn.get(),
          "SELECT evaluation_id, workspace_root, repo, command_kind, pr_number, decision, mode, evidence_basis, "
          "created_at, dedupe_key FROM merge_guard_evaluations ORDER BY created_at DESC, evaluation_id DESC LIMIT ?",
          "recent merge_guard evaluations", limit, [](const Statement& s) {
            // Fields are filled by position, so the SELECT list, the column numbers and the
            // struct's field order must change together. Most fields are strings, so a swapped
            // pair would still compile. Column 4, the pull request number, may be NULL.
            return EvaluationRow{s.column_text(0),   s.column_text(1), s.column_text(2), s.column_text(3),
                                 s.column_optional_int64(4), s.column_text(5), s.column_text(6), s.column_text(7),
                                 s.column_text(8),   s.column_text(9)};
          }));

  DADID_ASSIGN_OR_RETURN(out.bypasses,
                         read_rows<BypassRow>(conn.get(),
                                              "SELECT bypass_id, workspace_root, repo, command_kind, pr_number, "
                                              "reason, created_at FROM merge_guard_bypasses "
                                              "ORDER BY created_at DESC, bypass_id DESC LIMIT ?",
                                              "recent merge_guard bypasses", limit, [](const Statement& s) {
                                                // The same positional rule holds here, but column 5
                                                // is the reason and column 6 the time.
                                                return BypassRow{s.column_text(0), s.column_text(1),   s.column_text(2),
                                                                 s.column_text(3), s.column_optional_int64(4), s.column_text(5),
                                                                 s.column_text(6)};
                                              }));

  DADID_ASSIGN_OR_RETURN(
      out.mode_changes,
      read_rows<ModeChangeRow>(
          conn.get(),
          "SELECT change_id, old_mode, new_mode, actor, created_at FROM merge_guard_mode_changes ORDER BY created_at "
          "DESC, change_id DESC LIMIT ?",
          "recent merge_guard mode changes", limit, [](const Statement& s) {
            return ModeChangeRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                                 s.column_text(4)};
          }));
  return out;
}

// Ties are broken by both key columns, host and session id, so rows with equal times come back in
// a stable order.
Result<std::vector<HeartbeatRow>> MergeGuardStore::recent_heartbeats(std::int64_t limit) const {
  constexpr std::string_view kContext = "recent merge_guard heartbeats";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  return read_rows<HeartbeatRow>(
      conn.get(),
      "SELECT host, session_id, last_seen FROM merge_guard_hook_heartbeats ORDER BY last_seen DESC, host DESC, "
      "session_id DESC LIMIT ?",
      kContext, limit, [](const Statement& s) {
        return HeartbeatRow{s.column_text(0), s.column_text(1), s.column_text(2)};
      });
}

}  // namespace dadid::daemon::store

namespace dadid::json {

// Checks the type before reading, so a number or object is reported as a wrong type, while a
// string that names no kind, such as "git-merge", is reported as an unknown variant along with the
// accepted names. `v` is assigned only on success.
bool Codec<daemon::store::MergeCommandKind>::read(Reader& r, daemon::store::MergeCommandKind& v) {
  static constexpr auto kSpec = json_enum(daemon::store::MergeCommandKind{});
  if (r.peek() != Reader::Type::kString) return r.fail_type("variant identifier");
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  if (auto kind = from_wire<daemon::store::MergeCommandKind>(s)) {
    v = *kind;
    return true;
  }
  return r.fail(unknown_variant(s, kSpec.wire));
}

}  // namespace dadid::json
