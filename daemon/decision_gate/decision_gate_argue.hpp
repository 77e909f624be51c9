#pragma once

// Clearing a fired decision gate with the developer's one-sentence
// argument: the sentence becomes a merged decision of the ledger and the
// gate of that session and local day is marked answered.

#include <string>
#include <string_view>

#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/decision_store.hpp"

namespace dadid::daemon::decision_gate {

// Who records an argued decision.
inline constexpr std::string_view kArgueActor = "user:desktop";

// The argued decision. `argument` is taken as given (callers trim it); the
// id "dec_argue_{day}_{slug(argument, 48)}_{content_hash12(argument,
// session, day, actor)}" is the same whenever the sentence is argued again
// for the same session and day.
protocol::Decision build_decision(std::string_view argument, std::string_view session_id, std::string_view local_day,
                                  std::string_view actor, std::string_view created_at);

// Records the argument of the gate of (session, day) and marks it answered
// at `now`. Any gate row counts, answered or declined ones included. The
// decision insert keeps an existing row of the same id; the insert and the
// mark are two statements, so a failed mark leaves the decision stored and
// a repeat retries the mark.
//
// Errors, each with its whole message as the payload: PolicyRejected for an
// empty argument (nothing left after trimming) or one that breaks a record
// cap, NotFound when no gate row exists for the session and day, Database
// for a failed store step ("{step}: {cause}").
Result<protocol::Decision> clear_gate(const store::GateSuppressionStore& gates, const store::DecisionStore& decisions,
                                      std::string_view argument, std::string_view session_id,
                                      std::string_view local_day, std::string_view now);

}  // namespace dadid::daemon::decision_gate
