#pragma once

// The pause experiment's trials. Every eligible trigger becomes a row whose
// arm says whether the pause was shown or withheld (or discarded beside the
// chosen one), and later gets an outcome, so the two arms can be compared on
// the same population. A shown pause spends one unit of the daily budget it
// shares with nudges; besides that, at most five shown pauses per local day
// are counted straight from this table, so a fault in the budget bookkeeping
// cannot pause the developer without limit. Triggers in the schema keep the
// rows append-only: only the outcome is ever filled in later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// The five pause triggers.
enum class PauseTriggerKind {
  kAcceptRunUnread,
  kContradictsDecision,
  kUnwatchedConsequence,
  kRepeatedCorrection,
  kPostFailureAccept,
};
constexpr auto json_enum(PauseTriggerKind) {
  return dadid::json::enum_spec("PauseTriggerKind", "accept_run_unread", "contradicts_decision",
                                   "unwatched_consequence", "repeated_correction", "post_failure_accept");
}

enum class PauseArm { kShown, kWithheld };
constexpr auto json_enum(PauseArm) { return dadid::json::enum_spec("PauseArm", "shown", "withheld"); }

enum class PauseOutcome { kClean, kReworked, kUnmeasured };
constexpr auto json_enum(PauseOutcome) {
  return dadid::json::enum_spec("PauseOutcome", "clean", "reworked", "unmeasured");
}

namespace pause_trials {
// Nudges and shown pauses together, per local day.
inline constexpr std::int64_t kSharedDailyBudget = 3;
// Shown pauses per local day, whatever the budget row says.
inline constexpr std::int64_t kShownCeiling = 5;
}  // namespace pause_trials

struct PauseTrialRow {
  std::string id;
  std::string session_id;
  std::string trigger_kind;
  std::string assignment;
  std::vector<std::string> touched_paths;
  std::optional<std::string> workspace_root;
  std::string assigned_at;
  std::optional<std::string> outcome;

  friend bool operator==(const PauseTrialRow&, const PauseTrialRow&) = default;
};

struct OutcomeTally {
  std::string assignment;
  std::optional<std::string> outcome;
  std::int64_t count = 0;

  friend bool operator==(const OutcomeTally&, const OutcomeTally&) = default;
};

// One pause decision to record.
struct PauseClaim {
  std::string session_id;
  PauseTriggerKind trigger = PauseTriggerKind::kAcceptRunUnread;
  PauseArm arm = PauseArm::kShown;
  std::vector<std::string> touched_paths;  // workspace-relative; no content
  std::optional<std::string> workspace_root;
  std::vector<PauseTriggerKind> other_eligible;  // recorded as discarded
  std::string now;
  std::string local_day;
};

enum class ClaimResult { kClaimed, kSlotTaken, kBudgetSpent, kCeilingReached };

// "pt_{session}_{kind}" for an arm, "pd_{session}_{kind}" for a discard.
std::string pause_trial_id(std::string_view session_id, PauseTriggerKind kind);
std::string pause_discard_id(std::string_view session_id, PauseTriggerKind kind);

// Reads one row of the eight trial columns (id, session_id, trigger_kind,
// assignment, touched_paths, workspace_root, assigned_at, outcome).
Result<PauseTrialRow> row_to_trial(const Statement& st);

// The claim's steps, on its open transaction.
namespace pause_trials {
// Inserts the arm's row; false when the session already has this kind.
Result<bool> insert_arm(Connection& tx, const PauseClaim& claim);
Result<void> insert_discards(Connection& tx, const PauseClaim& claim);
// Spends one unit of the day's shared budget; false when it is spent.
Result<bool> spend_budget(Connection& tx, std::string_view local_day, std::string_view now);
}  // namespace pause_trials

class PauseTrialStore {
 public:
  explicit PauseTrialStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Shown pauses recorded for the local day.
  Result<std::int64_t> delivered_count(std::string_view local_day) const;

  // Records the decision in one BEGIN IMMEDIATE transaction: a shown arm
  // first checks the ceiling, then the (session, kind) slot, then spends the
  // budget; the other eligible kinds are recorded as discarded. Any refusal
  // or failure leaves no row and no budget unit behind.
  Result<ClaimResult> claim_pause_slot(const PauseClaim& claim) const;

  // Kinds the session already has a row for (any assignment), in kind-token
  // order; tokens this build does not know are skipped.
  Result<std::vector<PauseTriggerKind>> fired_kinds(std::string_view session_id) const;

  // Shown and withheld trials, newest first.
  Result<std::vector<PauseTrialRow>> recent_trials(std::int64_t limit) const;
  // Trials that still need an outcome: unsettled first, then "unmeasured"
  // ones that have a workspace root to measure again; oldest first.
  Result<std::vector<PauseTrialRow>> trials_awaiting_outcome(std::int64_t limit) const;
  Result<std::vector<OutcomeTally>> outcome_tallies() const;

  // Writes the outcome unless the trial already settled as clean or reworked.
  Result<void> record_outcome(std::string_view trial_id, PauseOutcome outcome, std::string_view now) const;

  // Stamps undated rows with their local day (machine zone); rows stamped.
  Result<std::uint64_t> backfill_local_day() const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
