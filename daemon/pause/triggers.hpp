#pragma once

// The pause engine: five triggers over one agent session, at most one pause
// chosen per call. Pure: it reads what the caller hands it and changes
// nothing; the route records the trial and spends the day's budget.

#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/pause/checkpoint.hpp"
#include "daemon/pause/history.hpp"
#include "daemon/pause/receipt.hpp"
#include "daemon/pause/trial.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/pause_trial_store.hpp"

namespace dadid::daemon::pause {

using store::PauseTriggerKind;

// Borrowed from the caller for one call.
struct PauseContext {
  const std::string& session_id;
  // The session's events, oldest first.
  const std::vector<protocol::AgentSessionEvent>& events;
  // Merged decisions, newest first; only the claim and entity names are read.
  const std::vector<protocol::Decision>& decisions;
  const ChangeHistory& change_history;
  const Checkpoints& checkpoints;
  const store::NudgeBudgetRow& budget;
  const std::string& today;  // local day
  // Kinds that already have a trial row for this session.
  const std::vector<PauseTriggerKind>& fired_kinds;
  bool consent = false;
};

struct PauseCandidate {
  PauseTriggerKind kind = PauseTriggerKind::kAcceptRunUnread;
  std::string statement;
  Receipt receipt;
  std::vector<std::string> touched_paths;  // byte order, no duplicates

  friend bool operator==(const PauseCandidate&, const PauseCandidate&) = default;
};

// What the developer sees.
struct Pause {
  PauseTriggerKind kind = PauseTriggerKind::kAcceptRunUnread;
  std::string statement;
  Receipt receipt;
  std::string continue_label = "continue";

  friend bool operator==(const Pause&, const Pause&) = default;
};
DADID_JSON_RECORD(Pause);

struct PauseDecision {
  PauseCandidate candidate;
  // The other candidates' kinds in priority order (recorded as discarded).
  std::vector<PauseTriggerKind> also_matched;
  trial::Assignment assignment = trial::Assignment::kShown;

  // None when withheld.
  std::optional<Pause> to_pause() const;

  friend bool operator==(const PauseDecision&, const PauseDecision&) = default;
};

// Accepted edits in a row, without a read, that fire accept_run_unread.
inline constexpr std::size_t kUnreadRun = 4;
// Consecutive failed checks before an acceptance fires post_failure_accept.
inline constexpr std::uint64_t kFailuresBeforeAccept = 3;
// Times one correction is written before repeated_correction fires.
inline constexpr std::uint64_t kRepeatedCorrections = 3;

// The order in which the triggers are tried (not their declaration order).
inline constexpr PauseTriggerKind kTriggerPriority[] = {
    PauseTriggerKind::kContradictsDecision, PauseTriggerKind::kAcceptRunUnread,
    PauseTriggerKind::kPostFailureAccept,   PauseTriggerKind::kUnwatchedConsequence,
    PauseTriggerKind::kRepeatedCorrection,
};

namespace triggers {

// One trigger's proposal, or none.
std::optional<PauseCandidate> evaluate(PauseTriggerKind kind, const PauseContext& context);

// None without a receipt; otherwise the candidate with its paths sorted and
// deduplicated.
std::optional<PauseCandidate> candidate(PauseTriggerKind kind, std::string statement, std::optional<Receipt> receipt,
                                        std::vector<std::string> paths);

}  // namespace triggers

// None when the day's budget is spent or belongs to another day, or nothing
// fires; otherwise the first candidate in priority order with its arm.
std::optional<PauseDecision> decide_pause(const PauseContext& context);

}  // namespace dadid::daemon::pause
