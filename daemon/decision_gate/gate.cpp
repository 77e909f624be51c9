/*
 * Runs a prompt through a chain of filters, the checks on its text before the reads of the ledger,
 * and records and answers what is left according to the mode. The suppression row, keyed by
 * session and local day, ties the operations together: evaluate creates it by firing, status looks
 * for today's, and argue marks it answered. The mode is read from the settings whenever it is
 * needed, so a change holds from the next request on.
 */
#include "daemon/decision_gate/gate.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "dadid_json/codec.hpp"
#include "daemon/decision_gate/decision_gate_argue.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::decision_gate {

namespace {

namespace pj = ::dadid::json;
namespace keys = store::app_settings;

constexpr auto kEvaluateBody = pj::record<EvaluateBody>("EvaluateBody", pj::required("text", &EvaluateBody::text),
                                                        pj::required("sessionId", &EvaluateBody::session_id),
                                                        pj::required("observedAt", &EvaluateBody::observed_at));
constexpr auto kArgueBody = pj::record<ArgueBody>("ArgueBody", pj::required("argument", &ArgueBody::argument),
                                                  pj::required("sessionId", &ArgueBody::session_id),
                                                  pj::required("observedAt", &ArgueBody::observed_at));
constexpr auto kSetGateModeBody =
    pj::record<SetGateModeBody>("SetGateModeBody", pj::required("mode", &SetGateModeBody::mode));

constexpr auto kEvaluateResponse = pj::record<EvaluateResponse>(
    "EvaluateResponse", pj::optional("clearingInstruction", &EvaluateResponse::clearing_instruction),
    pj::optional("consequence", &EvaluateResponse::consequence).write_null(),
    pj::required("decision", &EvaluateResponse::decision));
constexpr auto kStatusAnswer =
    pj::record<StatusAnswer>("StatusAnswer", pj::optional("clearingInstruction", &StatusAnswer::clearing_instruction),
                             pj::required("outstanding", &StatusAnswer::outstanding),
                             pj::optional("sessionId", &StatusAnswer::session_id));
constexpr auto kArgueAnswer = pj::record<ArgueAnswer>("ArgueAnswer", pj::required("decisionId", &ArgueAnswer::decision_id),
                                                      pj::required("localDay", &ArgueAnswer::local_day),
                                                      pj::required("sessionId", &ArgueAnswer::session_id));
constexpr auto kModeAnswer = pj::record<ModeAnswer>("ModeAnswer", pj::required("mode", &ModeAnswer::mode));

// The machine's local day of an RFC 3339 instant.
std::expected<std::string, std::string> local_day_of(std::string_view instant) {
  // The error is plain text, so each caller chooses what it means: decide logs it and allows,
  // status reports Config, argue InvalidInput.
  DADID_ASSIGN_OR_RETURN(const auto zone, local_day::zone());
  return local_day::day_of(instant, zone);
}

// A failed ledger step, its cause kept in the message. Always a failure of
// ours, whatever the store called it.
DaemonError failed(std::string_view step, const DaemonError& cause) {
  return DaemonError::database(std::string(step) + cause.display());
}

// A failure of the suppression record: blocking is the safe side only when
// the developer asked for blocks.
EvaluateResponse unrecorded(GateMode mode, ConsequenceClass consequence, std::string_view session_id) {
  // Reached from a failed read in decide and a failed mark in fire. Warn mode allows instead of
  // warning, since without a record a later prompt of the day could warn again.
  return mode == GateMode::Block ? EvaluateResponse::block(consequence, session_id) : EvaluateResponse::allow();
}

}  // namespace

DADID_JSON_RECORD_IMPL(EvaluateBody, kEvaluateBody)
DADID_JSON_RECORD_IMPL(ArgueBody, kArgueBody)
DADID_JSON_RECORD_IMPL(SetGateModeBody, kSetGateModeBody)
DADID_JSON_WRITE_RECORD_IMPL(EvaluateResponse, kEvaluateResponse)
DADID_JSON_WRITE_RECORD_IMPL(StatusAnswer, kStatusAnswer)
DADID_JSON_WRITE_RECORD_IMPL(ArgueAnswer, kArgueAnswer)
DADID_JSON_WRITE_RECORD_IMPL(ModeAnswer, kModeAnswer)

EvaluateResponse EvaluateResponse::block(ConsequenceClass consequence, std::string_view session_id) {
  return {GateDecision::Block, consequence, decision_gate::clearing_instruction(session_id)};
}

Result<GateMode> stored_mode(const store::LedgerPool& ledger) {
  DADID_ASSIGN_OR_RETURN(const auto stored, keys::read(ledger, keys::kDecisionGateMode));
  // Nothing stored is an ordinary state and means warn. A failed read is an error left to the
  // caller: decide allows the prompt, status and get_mode fail.
  if (!stored) return GateMode::Warn;
  return decision_gate_settings::parse_stored_fail_safe(*stored);
}

Result<void> store_mode(const store::LedgerPool& ledger, GateMode mode, std::string_view now) {
  return keys::write(ledger, keys::kDecisionGateMode, decision_gate_settings::gate_mode_text(mode), now);
}

EvaluateResponse decide(const Deps& deps, const EvaluateBody& body) {
  // These first three checks are given nothing but the text, so a prompt they let through costs no
  // ledger read.
  if (model::scoring::is_authored_by_harness(body.text)) return EvaluateResponse::allow();
  if (!helm_day::handoff_opener(body.text)) return EvaluateResponse::allow();
  const auto consequence = consequence_of(body.text);
  if (!consequence) return EvaluateResponse::allow();
  const auto mode = stored_mode(deps.ledger);
  if (!mode) {
    spdlog::warn("decision-gate: failed to read mode; allowing error={}", mode.error().display());
    return EvaluateResponse::allow();
  }
  // The day is taken from the prompt's own instant, not from the clock, so a prompt evaluated late
  // still counts for the day it was written.
  const auto day = local_day_of(body.observed_at);
  if (!day) {
    spdlog::warn("decision-gate: cannot resolve local day; allowing error={} observed_at={}", day.error(),
                 body.observed_at);
    return EvaluateResponse::allow();
  }
  const auto row = store::GateSuppressionStore(deps.ledger).get(body.session_id, *day);
  // This tests whether the read failed. The optional inside, tested below, is empty when the
  // session has no row for the day.
  if (!row) {
    spdlog::warn("decision-gate: suppression store errored error={}", row.error().display());
    return unrecorded(*mode, *consequence, body.session_id);
  }
  // Fired and not declined, or answered: once a day is enough.
  if (*row && (!(*row)->declined_reason || (*row)->answered_at)) return EvaluateResponse::allow();
  // Reached when the day has no row, or has one that was declined and never answered; a declined
  // gate therefore fires again at the next consequential prompt.
  return fire(deps, body.session_id, *day, *mode, *consequence);
}

EvaluateResponse fire(const Deps& deps, std::string_view session_id, std::string_view local_day, GateMode mode,
                      ConsequenceClass consequence) {
  // The mark comes before the answer because others depend on the row: argue looks for it, and
  // decide lets the session's later prompts of the day through on account of it.
  if (auto marked = store::GateSuppressionStore(deps.ledger).mark_fired(session_id, local_day); !marked) {
    spdlog::warn("decision-gate: failed to record gate fired error={}", marked.error().display());
    return unrecorded(mode, consequence, session_id);
  }
  if (mode == GateMode::Block) return EvaluateResponse::block(consequence, session_id);
  // A warning names the class but carries no instruction, as status reports nothing outstanding in
  // warn mode.
  return {GateDecision::Warn, consequence, std::nullopt};
}

Result<EvaluateResponse> evaluate(const Deps& deps, const Request&, EvaluateBody& body) { return decide(deps, body); }

Result<StatusAnswer> status(const Deps& deps, const Request&, const StatusParams& params) {
  const auto mode = stored_mode(deps.ledger);
  if (!mode) return fail(failed("read decision-gate mode: ", mode.error()));
  // Returns before the day and the row are read. A gate that fired in warn mode is thus not
  // reported, but the same row counts as outstanding if the mode is set to block later that day.
  if (*mode == GateMode::Warn) return StatusAnswer{};
  const auto today = local_day_of(deps.clock());
  // The instant comes from our own clock, so a failure here is a matter of Config and not the
  // caller's InvalidInput.
  if (!today) return fail(DaemonError::config("resolve local day: " + today.error()));
  const auto row = store::GateSuppressionStore(deps.ledger).get(params.session_id, *today);
  if (!row) return fail(failed("read gate suppression: ", row.error()));
  // Outstanding means fired and neither answered nor declined. decide allows further prompts on
  // the same row, so the wait is visible only through this answer.
  if (*row && !(*row)->answered_at && !(*row)->declined_reason) {
    return StatusAnswer{clearing_instruction(params.session_id), true, params.session_id};
  }
  return StatusAnswer{};
}

Result<ArgueAnswer> argue(const Deps& deps, const Request&, ArgueBody& body) {
  // The body's instant must fall on the local day the gate fired. A gate fired at 23:58 and argued
  // with an instant of 00:03 is looked up under the next day, and gives NotFound unless the
  // session has a row there too.
  const auto day = local_day_of(body.observed_at);
  if (!day) return fail(DaemonError::invalid_input("cannot resolve local day: " + day.error()));
  // Errors of clear_gate pass through unwrapped, so that PolicyRejected and NotFound keep their
  // kinds and messages for the client.
  DADID_ASSIGN_OR_RETURN(const auto cleared,
                         clear_gate(store::GateSuppressionStore(deps.ledger), store::DecisionStore(deps.ledger),
                                    body.argument, body.session_id, *day, deps.clock()));
  return ArgueAnswer{cleared.id, *day, body.session_id};
}

Result<ModeAnswer> get_mode(const Deps& deps, const Request&) {
  const auto mode = stored_mode(deps.ledger);
  if (!mode) return fail(failed("read decision-gate mode: ", mode.error()));
  return ModeAnswer{*mode};
}

Result<ModeAnswer> set_mode(const Deps& deps, const Request&, SetGateModeBody& body) {
  // The requested mode is echoed only once the write has succeeded; a failed write comes back as
  // Database with its cause in the message.
  if (auto stored = store_mode(deps.ledger, body.mode, deps.clock()); !stored) {
    return fail(failed("persist decision-gate mode: ", stored.error()));
  }
  return ModeAnswer{body.mode};
}

}  // namespace dadid::daemon::decision_gate
