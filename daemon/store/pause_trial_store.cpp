/*
 * Records pause decisions as rows of pause_trials and reads them back for listing, tallying and
 * settling. A claim runs its steps on one transaction: the arm row takes the (session, kind) slot,
 * a shown arm also passes the ceiling and is charged to the budget row, and the other eligible
 * kinds take their own slots as discards. The rules sit in the SQL itself, as conflict clauses and
 * guarded UPDATEs, and changes() tells the claim whether a write took effect. Trials without a
 * final outcome are picked up by the awaiting query and settled by record_outcome.
 */
#include "daemon/store/pause_trial_store.hpp"

#include <fmt/format.h>

#include "daemon/store/repairs.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

// row_to_trial reads by position, so this order must match it: touched_paths has to stay fifth, or
// another column reaches the JSON decoder.
constexpr std::string_view kTrialColumns =
    "id, session_id, trigger_kind, assignment, touched_paths, workspace_root, assigned_at, outcome";

// No match gives an empty vector. One row whose touched_paths does not decode fails the whole
// list; there is no partial result.
Result<std::vector<PauseTrialRow>> read_trials(Statement& st) {
  std::vector<PauseTrialRow> out;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return out;
    DADID_ASSIGN_OR_RETURN(auto trial, row_to_trial(st));
    out.push_back(std::move(trial));
  }
}

// Compares local_day by equality, so a row whose local_day is still NULL counts for no day until
// the backfill stamps it. Takes a connection so that a claim can count on its own open
// transaction.
Result<std::int64_t> count_delivered(Connection& conn, std::string_view local_day) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn.prepare("SELECT COUNT(*) FROM pause_trials WHERE local_day = ? AND assignment = ?",
                                      fmt::format("count pauses delivered {}", local_day)));
  DADID_TRY(st.bind_all(local_day, pj::to_wire(PauseArm::kShown)));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  return row ? st.column_int64(0) : 0;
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

// DO NOTHING turns a taken slot into zero changed rows instead of an error, whether an earlier arm
// or a discard holds it. A kind discarded beside another pause therefore cannot be claimed later
// in the same session.
Result<bool> insert_arm(Connection& tx, const PauseClaim& claim) {
  const std::string id = pause_trial_id(claim.session_id, claim.trigger);
  const std::string paths = pj::write(claim.touched_paths);
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, workspace_root, "
          "assigned_at, local_day) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, trigger_kind) DO NOTHING",
          fmt::format("claim pause slot {}", id)));
  DADID_TRY(st.bind_all(id, claim.session_id, pj::to_wire(claim.trigger), pj::to_wire(claim.arm), paths,
                        claim.workspace_root, claim.now, claim.local_day));
  DADID_TRY(st.run());
  return tx.changes() > 0;
}

Result<void> insert_discards(Connection& tx, const PauseClaim& claim) {
  // The arm row must already be in place: if this list repeats the claimed kind, the conflict
  // clause keeps the arm and drops the discard.
  for (const auto kind : claim.other_eligible) {
    const std::string id = pause_discard_id(claim.session_id, kind);
    DADID_ASSIGN_OR_RETURN(
        auto st, tx.prepare("INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, "
                            "assigned_at, local_day) "
                            "VALUES (?, ?, ?, ?, '[]', ?, ?) ON CONFLICT(session_id, trigger_kind) DO NOTHING",
                            fmt::format("pause discard {}", id)));
    // "discarded" is not a PauseArm value; the lists and tallies ask for shown and withheld, so
    // these rows stay out of them.
    DADID_TRY(st.bind_all(id, claim.session_id, pj::to_wire(kind), "discarded", claim.now, claim.local_day));
    DADID_TRY(st.run());
  }
  return {};
}

// The seed guarantees a row for the UPDATE to hit and leaves an existing count alone. Test and
// increment are then one statement: with a budget of 3, fired goes 0, 1, 2, 3 over three calls,
// and a fourth matches no row, so changes() is 0 and the result is false.
Result<bool> spend_budget(Connection& tx, std::string_view local_day, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(
      auto seed,
      tx.prepare("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES (?, 0, NULL, ?) ON "
                 "CONFLICT(local_day) DO NOTHING",
                 fmt::format("pause budget seed {}", local_day)));
  DADID_TRY(seed.bind_all(local_day, now));
  DADID_TRY(seed.run());

  DADID_ASSIGN_OR_RETURN(
      auto spend,
      tx.prepare("UPDATE nudge_budget SET fired = fired + 1, updated_at = ? WHERE local_day = ? AND fired < ?",
                 fmt::format("pause budget spend {}", local_day)));
  DADID_TRY(spend.bind_all(now, local_day, kSharedDailyBudget));
  DADID_TRY(spend.run());
  return tx.changes() > 0;
}

}  // namespace pause_trials

Result<std::int64_t> PauseTrialStore::delivered_count(std::string_view local_day) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, fmt::format("count pauses delivered {}", local_day)));
  return count_delivered(conn.get(), local_day);
}

Result<ClaimResult> PauseTrialStore::claim_pause_slot(const PauseClaim& claim) const {
  using namespace pause_trials;
  const std::string id = pause_trial_id(claim.session_id, claim.trigger);
  const std::string commit = fmt::format("claim pause slot {}: commit", id);
  const auto claim_slot = [&](Connection& tx) -> Result<ClaimResult> {
    // A withheld arm interrupts nobody, so it skips the ceiling and the budget but still takes the
    // slot and records discards.
    if (claim.arm == PauseArm::kShown) {
      DADID_ASSIGN_OR_RETURN(auto delivered, count_delivered(tx, claim.local_day));
      // With a ceiling of 5, a count of 4 lets the fifth pause through and a count of 5 refuses.
      if (delivered >= kShownCeiling) return ClaimResult::kCeilingReached;
    }
    DADID_ASSIGN_OR_RETURN(auto inserted, insert_arm(tx, claim));
    if (!inserted) return ClaimResult::kSlotTaken;
    if (claim.arm == PauseArm::kShown) {
      // Spending after the slot is won means a duplicate claim costs nothing. A refusal here
      // leaves the arm row already written, so the predicate below must accept kClaimed alone;
      // committing would keep the slot taken for a pause that was not granted.
      DADID_ASSIGN_OR_RETURN(auto spent, spend_budget(tx, claim.local_day, claim.now));
      if (!spent) return ClaimResult::kBudgetSpent;
    }
    DADID_TRY(insert_discards(tx, claim));
    return ClaimResult::kClaimed;
  };
  // A refused claim rolls back whatever it wrote on the way.
  return rows::transaction(pool_, {"claim pause slot: begin tx", commit}, claim_slot,
                           [](ClaimResult result) { return result == ClaimResult::kClaimed; });
}

Result<std::vector<PauseTriggerKind>> PauseTrialStore::fired_kinds(std::string_view session_id) const {
  const std::string context = fmt::format("read pause trials for {}", session_id);
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, context));
  // Sorting is by token text, not enum order: post_failure_accept comes before repeated_correction
  // although it is declared last.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare("SELECT trigger_kind FROM pause_trials WHERE session_id = ? ORDER BY trigger_kind ASC", context));
  DADID_TRY(st.bind(1, session_id));
  DADID_ASSIGN_OR_RETURN(auto tokens, rows::texts(st));
  std::vector<PauseTriggerKind> kinds;
  for (const auto& token : tokens) {
    if (auto kind = pj::from_wire<PauseTriggerKind>(token)) kinds.push_back(*kind);
  }
  return kinds;
}

Result<std::vector<PauseTrialRow>> PauseTrialStore::recent_trials(std::int64_t limit) const {
  constexpr std::string_view kContext = "list recent pause trials";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          fmt::format(
              "SELECT {} FROM pause_trials WHERE assignment IN ('shown', 'withheld') ORDER BY assigned_at DESC, "
              "id DESC LIMIT ?",
              kTrialColumns),
          std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  return read_trials(st);
}

Result<std::vector<PauseTrialRow>> PauseTrialStore::trials_awaiting_outcome(std::int64_t limit) const {
  constexpr std::string_view kContext = "list pause trials awaiting outcome";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // (outcome IS NOT NULL) is 0 for unsettled trials and 1 for unmeasured ones, so under a small
  // limit repeat measurements cannot crowd out trials that have no outcome yet.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          fmt::format("SELECT {} FROM pause_trials WHERE assignment IN ('shown', 'withheld') AND (outcome IS NULL OR "
                      "(outcome = ? AND workspace_root IS NOT NULL)) ORDER BY (outcome IS NOT NULL) ASC, assigned_at "
                      "ASC, id ASC LIMIT ?",
                      kTrialColumns),
          std::string(kContext)));
  DADID_TRY(st.bind_all(pj::to_wire(PauseOutcome::kUnmeasured), limit));
  return read_trials(st);
}

Result<std::vector<OutcomeTally>> PauseTrialStore::outcome_tallies() const {
  constexpr std::string_view kContext = "tally pause trials";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // Trials with a NULL outcome form their own group, sorted first within each arm. A combination
  // that has no trials yields no entry rather than a zero count.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT assignment, outcome, COUNT(*) FROM pause_trials WHERE assignment IN ('shown', 'withheld') GROUP BY "
          "assignment, outcome ORDER BY assignment ASC, outcome ASC",
          std::string(kContext)));
  std::vector<OutcomeTally> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    out.push_back(OutcomeTally{s.column_text(0), s.column_optional_text(1), s.column_int64(2)});
  }));
  return out;
}

Result<void> PauseTrialStore::record_outcome(std::string_view trial_id, PauseOutcome outcome,
                                             std::string_view now) const {
  const std::string context = fmt::format("record pause outcome {}", trial_id);
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, context));
  // The guard lets unmeasured be replaced, for example by clean, while clean and reworked are
  // final. An unknown id or a settled trial matches no row, which is not an error, so the caller
  // cannot tell it from a write.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "UPDATE pause_trials SET outcome = ?, outcome_at = ? WHERE id = ? AND (outcome IS NULL OR outcome = ?)",
          context));
  DADID_TRY(st.bind_all(pj::to_wire(outcome), now, trial_id, pj::to_wire(PauseOutcome::kUnmeasured)));
  return st.run();
}

Result<std::uint64_t> PauseTrialStore::backfill_local_day() const {
  DADID_ASSIGN_OR_RETURN(auto done, pause_trials::backfill_local_day(pool_));
  return done.rows_stamped;
}

}  // namespace dadid::daemon::store
