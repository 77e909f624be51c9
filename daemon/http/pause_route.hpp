#pragma once

// POST /pause/evaluate and the pause-trial consent setting. Evaluation
// guards the local day with a breaker on shown pauses, reads the session's
// evidence from the ledger, asks the pause engine, and records its decision
// through the store's one-transaction slot claim. Errors are plain text: the
// bare "pause: {error}" (500) and the 503 text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/pause_trial_store.hpp"
#include "daemon/store/version_history.hpp"

namespace dadid::daemon::http::pause_route {

using net::server::Request;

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
// lookback degrades; any other failure is the answer (500 "pause: ...").
std::expected<Evidence, ErrorAnswer> gather(const AppState& state, std::string_view session_id, std::string_view today,
                                            std::string_view now);

// The workspace's revisions of the 90 days before `now`; each way it can
// fail logs one warning and gives none.
std::vector<store::Revision> lookback(const AppState& state, const std::string& workspace_root, std::string_view now);

// Records the engine's decision in one BEGIN IMMEDIATE transaction (the
// store's claim): the chosen trigger's row, a budget unit when it is shown,
// and a discarded row for each other matched trigger.
Result<store::ClaimResult> claim_slot(const AppState& state, const store::PauseClaim& claim);

// The breaker's answer; the notice text only on the first suspension of
// the local day.
Answer suspension_json(const AppState& state, std::string_view today, std::string_view now);

Answer evaluate_pause(const AppState& state, Request& req, EvaluateBody& body);

// GET and PUT /settings/pause-trial: {"consented": bool}.
Answer get_pause_trial_consent(const AppState& state, Request& req);
Answer put_pause_trial_consent(const AppState& state, Request& req, ConsentBody& body);

}  // namespace dadid::daemon::http::pause_route
