#pragma once

// The pause operations. Evaluation guards the local day with a breaker on
// shown pauses, reads the session's evidence from the ledger, asks the pause
// engine, and records its decision through the store's one-transaction slot
// claim. The experiment report settles every trial whose 14-day window has
// closed, then reports from the outcome tallies, the most recent trials and
// the consent. The consent setting is read and set. Each operation takes the
// handles it uses (never null) and its decoded request, and gives its answer
// record or the DaemonError of the step that failed (a local day that cannot
// be told is a config error).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/pause/experiment.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/version_history.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pause {

using net::server::Request;

using time::Clock;

struct Deps {
  store::LedgerPool ledger;
  Clock clock;
  // Where the experiment report's last settle pass that wrote nothing stood.
  std::shared_ptr<settle::QuietPasses> settled;
};

struct EvaluateBody {
  std::string session_id;
  friend bool operator==(const EvaluateBody&, const EvaluateBody&) = default;
};
DADID_JSON_READ_RECORD(EvaluateBody);

struct ConsentBody {
  bool consented = false;
  friend bool operator==(const ConsentBody&, const ConsentBody&) = default;
};
DADID_JSON_READ_RECORD(ConsentBody);

// Shown pauses in one local day before pausing is suspended for the day.
inline constexpr std::int64_t kBreakerLimit = 5;
// Behaviour events of other sessions the checkpoints are learnt from.
inline constexpr std::int64_t kBehaviourWindow = 2'000;
// The consequence lookback: 90 days, at most 20,000 revisions.
inline constexpr std::int64_t kLookbackSecs = 7'776'000;
inline constexpr std::int64_t kLookbackRevisionCap = 20'000;
// Trials handed to the experiment report.
inline constexpr std::int64_t kReportedTrials = 200;

// What the pause engine judges one session on.
struct Evidence {
  // The session's events, oldest first.
  std::vector<protocol::AgentSessionEvent> session_events;
  // Other sessions' newest behaviour events (oldest first), then the
  // session's own.
  std::vector<protocol::AgentSessionEvent> behaviour_history;
  // The session workspace's version history of the last 90 days; empty
  // when the lookback is skipped or unreadable.
  std::vector<store::Revision> revisions;
  // Merged decisions, newest first.
  std::vector<protocol::Decision> merged_decisions;
  // Today's budget row; fired 0 when the day has none.
  store::NudgeBudgetRow budget;
  // Kinds the session already has a trial row for, by wire name.
  std::vector<store::PauseTriggerKind> fired_kinds;
  std::optional<std::string> workspace_root;
  bool consent = false;
};

// The ledger reads, one statement after another, no transaction. Only the
// lookback degrades; any other failure is the error.
Result<Evidence> gather(const store::LedgerPool& ledger, std::string_view session_id, std::string_view today,
                        std::string_view now);

// The workspace's revisions of the 90 days before `now`; each way it can
// fail logs one warning and gives none.
std::vector<store::Revision> lookback(const store::LedgerPool& ledger, const std::string& workspace_root,
                                      std::string_view now);

// Records the engine's decision in one BEGIN IMMEDIATE transaction (the
// store's claim): the chosen trigger's row, a budget unit when it is shown,
// and a discarded row for each other matched trigger.
Result<store::ClaimResult> claim_slot(const store::LedgerPool& ledger, const store::PauseClaim& claim);

// The stored consent, read afresh: not asked unless "true" or "false" is
// stored (white space around it allowed).
Result<experiment::ConsentState> stored_consent(const store::LedgerPool& ledger);
Result<void> store_consent(const store::LedgerPool& ledger, bool granted, std::string_view now);
// True when this call claimed the local day's suspension notice.
Result<bool> claim_suspension_notice(const store::LedgerPool& ledger, std::string_view local_day,
                                     std::string_view now);

// {"notice"?, "pause", "pausingSuspended"?}: the notice and the flag only
// when the breaker suspended pausing, the notice text only on the first
// suspension of the local day. The pause is its generic form, keys sorted,
// as the route has always written it.
struct EvaluateAnswer {
  std::optional<std::optional<std::string>> notice;
  nlohmann::json pause = nullptr;
  std::optional<bool> pausing_suspended;
};
DADID_JSON_WRITE_RECORD(EvaluateAnswer);

struct ConsentAnswer {
  bool consented = false;
};
DADID_JSON_WRITE_RECORD(ConsentAnswer);

// {"experiment": ...}, the report's keys sorted.
struct ExperimentAnswer {
  nlohmann::json experiment;
};
DADID_JSON_WRITE_RECORD(ExperimentAnswer);

Result<EvaluateAnswer> evaluate(const Deps& deps, const Request& req, EvaluateBody& body);
Result<ExperimentAnswer> experiment_report(const Deps& deps, const Request& req);
Result<ConsentAnswer> get_consent(const Deps& deps, const Request& req);
Result<ConsentAnswer> set_consent(const Deps& deps, const Request& req, ConsentBody& body);

}  // namespace dadid::daemon::pause
