#include "daemon/store/pause_trial_store.hpp"

#include <fmt/format.h>

#include "daemon/store/repairs.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

constexpr std::string_view kTrialColumns =
    "id, session_id, trigger_kind, assignment, touched_paths, workspace_root, assigned_at, outcome";

Result<std::vector<PauseTrialRow>> read_trials(Statement& st) {
  std::vector<PauseTrialRow> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto trial = row_to_trial(st);
    if (!trial) return fail(trial.error());
    out.push_back(std::move(*trial));
  }
}

Result<std::int64_t> count_delivered(Connection& conn, std::string_view local_day) {
  auto st = conn.prepare("SELECT COUNT(*) FROM pause_trials WHERE local_day = ? AND assignment = ?",
                         fmt::format("count pauses delivered {}", local_day));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(local_day, pj::to_wire(PauseArm::kShown)); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->column_int64(0) : 0;
}

}  // namespace

std::string pause_trial_id(std::string_view session_id, PauseTriggerKind kind) {
  return fmt::format("pt_{}_{}", session_id, pj::to_wire(kind));
}

std::string pause_discard_id(std::string_view session_id, PauseTriggerKind kind) {
  return fmt::format("pd_{}_{}", session_id, pj::to_wire(kind));
}

Result<PauseTrialRow> row_to_trial(const Statement& st) {
  auto paths = pj::read_text<std::vector<std::string>>(st.column_text(4));
  if (!paths) return fail(db_error("decode pause trial paths", paths.error().text()));
  return PauseTrialRow{st.column_text(0),          st.column_text(1), st.column_text(2),
                       st.column_text(3),          std::move(*paths), st.column_optional_text(5),
                       st.column_text(6),          st.column_optional_text(7)};
}

namespace pause_trials {

Result<bool> insert_arm(Connection& tx, const PauseClaim& claim) {
  const std::string id = pause_trial_id(claim.session_id, claim.trigger);
  const std::string paths = pj::write(claim.touched_paths);
  auto st = tx.prepare(
      "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, workspace_root, "
      "assigned_at, local_day) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, trigger_kind) DO NOTHING",
      fmt::format("claim pause slot {}", id));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(id, claim.session_id, pj::to_wire(claim.trigger), pj::to_wire(claim.arm), paths,
                            claim.workspace_root, claim.now, claim.local_day);
      !b) {
    return fail(b.error());
  }
  if (auto r = st->run(); !r) return fail(r.error());
  return tx.changes() > 0;
}

Result<void> insert_discards(Connection& tx, const PauseClaim& claim) {
  for (const auto kind : claim.other_eligible) {
    const std::string id = pause_discard_id(claim.session_id, kind);
    auto st = tx.prepare(
        "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at, local_day) "
        "VALUES (?, ?, ?, ?, '[]', ?, ?) ON CONFLICT(session_id, trigger_kind) DO NOTHING",
        fmt::format("pause discard {}", id));
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(id, claim.session_id, pj::to_wire(kind), "discarded", claim.now, claim.local_day); !b) {
      return fail(b.error());
    }
    if (auto r = st->run(); !r) return fail(r.error());
  }
  return {};
}

Result<bool> spend_budget(Connection& tx, std::string_view local_day, std::string_view now) {
  auto seed = tx.prepare(
      "INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES (?, 0, NULL, ?) ON "
      "CONFLICT(local_day) DO NOTHING",
      fmt::format("pause budget seed {}", local_day));
  if (!seed) return fail(seed.error());
  if (auto b = seed->bind_all(local_day, now); !b) return fail(b.error());
  if (auto r = seed->run(); !r) return fail(r.error());

  auto spend = tx.prepare("UPDATE nudge_budget SET fired = fired + 1, updated_at = ? WHERE local_day = ? AND fired < ?",
                          fmt::format("pause budget spend {}", local_day));
  if (!spend) return fail(spend.error());
  if (auto b = spend->bind_all(now, local_day, kSharedDailyBudget); !b) return fail(b.error());
  if (auto r = spend->run(); !r) return fail(r.error());
  return tx.changes() > 0;
}

Result<void> abandon(Connection& tx, std::string_view trial_id) {
  if (tx.autocommit()) return {};
  return tx.exec_script("ROLLBACK", fmt::format("claim pause slot {}: rollback", trial_id));
}

}  // namespace pause_trials

Result<std::int64_t> PauseTrialStore::delivered_count(std::string_view local_day) const {
  auto conn = rows::acquire(pool_, fmt::format("count pauses delivered {}", local_day));
  if (!conn) return fail(conn.error());
  return count_delivered(conn->get(), local_day);
}

Result<ClaimResult> PauseTrialStore::claim_pause_slot(const PauseClaim& claim) const {
  using namespace pause_trials;
  auto conn = rows::acquire(pool_, "claim pause slot: begin tx");
  if (!conn) return fail(conn.error());
  Connection& tx = conn->get();
  const std::string id = pause_trial_id(claim.session_id, claim.trigger);
  // Any early return below leaves the transaction open; the pool rolls it
  // back when the connection goes back.
  if (auto b = tx.exec_script("BEGIN IMMEDIATE", "claim pause slot: begin tx"); !b) return fail(b.error());

  const auto refuse = [&](ClaimResult result) -> Result<ClaimResult> {
    if (auto a = abandon(tx, id); !a) return fail(a.error());
    return result;
  };

  if (claim.arm == PauseArm::kShown) {
    auto delivered = count_delivered(tx, claim.local_day);
    if (!delivered) return fail(delivered.error());
    if (*delivered >= kShownCeiling) return refuse(ClaimResult::kCeilingReached);
  }
  auto inserted = insert_arm(tx, claim);
  if (!inserted) return fail(inserted.error());
  if (!*inserted) return refuse(ClaimResult::kSlotTaken);
  if (claim.arm == PauseArm::kShown) {
    auto spent = spend_budget(tx, claim.local_day, claim.now);
    if (!spent) return fail(spent.error());
    if (!*spent) return refuse(ClaimResult::kBudgetSpent);
  }
  if (auto d = insert_discards(tx, claim); !d) return fail(d.error());
  if (auto c = tx.exec_script("COMMIT", fmt::format("claim pause slot {}: commit", id)); !c) return fail(c.error());
  return ClaimResult::kClaimed;
}

Result<std::vector<PauseTriggerKind>> PauseTrialStore::fired_kinds(std::string_view session_id) const {
  const std::string context = fmt::format("read pause trials for {}", session_id);
  auto conn = rows::acquire(pool_, context);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT trigger_kind FROM pause_trials WHERE session_id = ? ORDER BY trigger_kind ASC",
                             context);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, session_id); !b) return fail(b.error());
  auto tokens = rows::texts(*st);
  if (!tokens) return fail(tokens.error());
  std::vector<PauseTriggerKind> kinds;
  for (const auto& token : *tokens) {
    if (auto kind = pj::from_wire<PauseTriggerKind>(token)) kinds.push_back(*kind);
  }
  return kinds;
}

Result<std::vector<PauseTrialRow>> PauseTrialStore::recent_trials(std::int64_t limit) const {
  constexpr std::string_view kContext = "list recent pause trials";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      fmt::format("SELECT {} FROM pause_trials WHERE assignment IN ('shown', 'withheld') ORDER BY assigned_at DESC, "
                  "id DESC LIMIT ?",
                  kTrialColumns),
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, limit); !b) return fail(b.error());
  return read_trials(*st);
}

Result<std::vector<PauseTrialRow>> PauseTrialStore::trials_awaiting_outcome(std::int64_t limit) const {
  constexpr std::string_view kContext = "list pause trials awaiting outcome";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      fmt::format("SELECT {} FROM pause_trials WHERE assignment IN ('shown', 'withheld') AND (outcome IS NULL OR "
                  "(outcome = ? AND workspace_root IS NOT NULL)) ORDER BY (outcome IS NOT NULL) ASC, assigned_at "
                  "ASC, id ASC LIMIT ?",
                  kTrialColumns),
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(pj::to_wire(PauseOutcome::kUnmeasured), limit); !b) return fail(b.error());
  return read_trials(*st);
}

Result<std::vector<OutcomeTally>> PauseTrialStore::outcome_tallies() const {
  constexpr std::string_view kContext = "tally pause trials";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT assignment, outcome, COUNT(*) FROM pause_trials WHERE assignment IN ('shown', 'withheld') GROUP BY "
      "assignment, outcome ORDER BY assignment ASC, outcome ASC",
      std::string(kContext));
  if (!st) return fail(st.error());
  std::vector<OutcomeTally> out;
  auto r = rows::each_row(*st, [&](const Statement& s) {
    out.push_back(OutcomeTally{s.column_text(0), s.column_optional_text(1), s.column_int64(2)});
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> PauseTrialStore::record_outcome(std::string_view trial_id, PauseOutcome outcome,
                                             std::string_view now) const {
  const std::string context = fmt::format("record pause outcome {}", trial_id);
  auto conn = rows::acquire(pool_, context);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "UPDATE pause_trials SET outcome = ?, outcome_at = ? WHERE id = ? AND (outcome IS NULL OR outcome = ?)", context);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(pj::to_wire(outcome), now, trial_id, pj::to_wire(PauseOutcome::kUnmeasured)); !b) {
    return fail(b.error());
  }
  return st->run();
}

Result<std::uint64_t> PauseTrialStore::backfill_local_day() const {
  auto done = pause_trials::backfill_local_day(pool_);
  if (!done) return fail(done.error());
  return done->rows_stamped;
}

}  // namespace dadid::daemon::store
