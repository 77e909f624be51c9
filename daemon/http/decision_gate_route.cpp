#include "daemon/http/decision_gate_route.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/decision_gate/decision_gate_argue.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http::decision_gate_route {

namespace {

namespace pj = ::dadid::json;

constexpr auto kEvaluateBody = pj::record<EvaluateBody>("EvaluateBody", pj::required("text", &EvaluateBody::text),
                                                        pj::required("sessionId", &EvaluateBody::session_id),
                                                        pj::required("observedAt", &EvaluateBody::observed_at));
constexpr auto kArgueBody = pj::record<ArgueBody>("ArgueBody", pj::required("argument", &ArgueBody::argument),
                                                  pj::required("sessionId", &ArgueBody::session_id),
                                                  pj::required("observedAt", &ArgueBody::observed_at));
constexpr auto kSetGateModeBody =
    pj::record<SetGateModeBody>("SetGateModeBody", pj::required("mode", &SetGateModeBody::mode));

// The machine's local day of an RFC 3339 instant.
std::expected<std::string, std::string> local_day_of(std::string_view instant) {
  DADID_ASSIGN_OR_RETURN(const auto zone, local_day::zone());
  return local_day::day_of(instant, zone);
}

// A failure of the suppression record: blocking is the safe side only when
// the developer asked for blocks.
EvaluateResponse unrecorded(GateMode mode, ConsequenceClass consequence, std::string_view session_id) {
  return mode == GateMode::Block ? EvaluateResponse::block(consequence, session_id) : EvaluateResponse::allow();
}

Response json_answer(const nlohmann::json& value) { return Response::json(200, pj::write_value(value)); }

Response mode_answer(GateMode mode) {
  nlohmann::json body = nlohmann::json::object();
  body["mode"] = decision_gate_settings::gate_mode_text(mode);
  return json_answer(body);
}

}  // namespace

DADID_JSON_RECORD_IMPL(EvaluateBody, kEvaluateBody)
DADID_JSON_RECORD_IMPL(ArgueBody, kArgueBody)
DADID_JSON_RECORD_IMPL(SetGateModeBody, kSetGateModeBody)

std::expected<StatusParams, std::string> read_status_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto session_id, query_form::find_value(query, "sessionId"));
  if (!session_id) return std::unexpected("missing field `sessionId`");
  return StatusParams{std::move(*session_id)};
}

EvaluateResponse EvaluateResponse::block(ConsequenceClass consequence, std::string_view session_id) {
  return {GateDecision::Block, consequence, decision_gate::clearing_instruction(session_id)};
}

nlohmann::json EvaluateResponse::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  if (clearing_instruction) out["clearingInstruction"] = *clearing_instruction;
  out["consequence"] = consequence ? nlohmann::json(pj::to_wire(*consequence)) : nlohmann::json(nullptr);
  out["decision"] = pj::to_wire(decision);
  return out;
}

EvaluateResponse decide(const AppState& state, const EvaluateBody& body) {
  if (model::scoring::is_authored_by_harness(body.text)) return EvaluateResponse::allow();
  if (!helm_day::handoff_opener(body.text)) return EvaluateResponse::allow();
  const auto consequence = decision_gate::consequence_of(body.text);
  if (!consequence) return EvaluateResponse::allow();
  const auto mode = state.gate_mode();
  if (!mode) {
    spdlog::warn("decision-gate: failed to read mode; allowing error={}", mode.error().display());
    return EvaluateResponse::allow();
  }
  const auto day = local_day_of(body.observed_at);
  if (!day) {
    spdlog::warn("decision-gate: cannot resolve local day; allowing error={} observed_at={}", day.error(),
                 body.observed_at);
    return EvaluateResponse::allow();
  }
  const auto row = store::GateSuppressionStore(state.ledger).get(body.session_id, *day);
  if (!row) {
    spdlog::warn("decision-gate: suppression store errored error={}", row.error().display());
    return unrecorded(*mode, *consequence, body.session_id);
  }
  // Fired and not declined, or answered: once a day is enough.
  if (*row && (!(*row)->declined_reason || (*row)->answered_at)) return EvaluateResponse::allow();
  return fire(state, body.session_id, *day, *mode, *consequence);
}

EvaluateResponse fire(const AppState& state, std::string_view session_id, std::string_view local_day, GateMode mode,
                      ConsequenceClass consequence) {
  if (auto marked = store::GateSuppressionStore(state.ledger).mark_fired(session_id, local_day); !marked) {
    spdlog::warn("decision-gate: failed to record gate fired error={}", marked.error().display());
    return unrecorded(mode, consequence, session_id);
  }
  if (mode == GateMode::Block) return EvaluateResponse::block(consequence, session_id);
  return {GateDecision::Warn, consequence, std::nullopt};
}

Answer evaluate(const AppState& state, Request&, EvaluateBody& body) {
  return json_answer(decide(state, body).to_json());
}

Answer get_gate_status(const AppState& state, Request&, const StatusParams& params) {
  nlohmann::json answer = nlohmann::json::object();
  answer["outstanding"] = false;
  DADID_ASSIGN_OR_RETURN(const auto mode, or_json_internal(state.gate_mode(), "read decision-gate mode: "));
  if (mode == GateMode::Warn) return json_answer(answer);
  // Today by the clock, not the day of some prompt.
  DADID_ASSIGN_OR_RETURN(const auto today, or_json_text(local_day_of(state.clock()), 500, "resolve local day: "));
  DADID_ASSIGN_OR_RETURN(
      const auto row,
      or_json_internal(store::GateSuppressionStore(state.ledger).get(params.session_id, today), "read gate suppression: "));
  if (row && !row->answered_at && !row->declined_reason) {
    answer["clearingInstruction"] = decision_gate::clearing_instruction(params.session_id);
    answer["outstanding"] = true;
    answer["sessionId"] = params.session_id;
  }
  return json_answer(answer);
}

Answer post_argue(const AppState& state, Request&, ArgueBody& body) {
  DADID_ASSIGN_OR_RETURN(const auto day, or_json_text(local_day_of(body.observed_at), 400, "cannot resolve local day: "));
  const auto cleared = decision_gate::clear_gate(store::GateSuppressionStore(state.ledger),
                                                 store::DecisionStore(state.ledger), body.argument, body.session_id,
                                                 day, state.clock());
  if (!cleared) return std::unexpected(ErrorAnswer::json_text(cleared.error().status(), cleared.error().message));
  nlohmann::json answer = nlohmann::json::object();
  answer["decisionId"] = cleared->id;
  answer["localDay"] = day;
  answer["sessionId"] = body.session_id;
  return json_answer(answer);
}

Answer get_gate_mode(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto mode, or_json_internal(state.gate_mode(), "read decision-gate mode: "));
  return mode_answer(mode);
}

Answer put_gate_mode(const AppState& state, Request&, SetGateModeBody& body) {
  DADID_TRY(or_json_internal(state.set_gate_mode(body.mode), "persist decision-gate mode: "));
  return mode_answer(body.mode);
}

}  // namespace dadid::daemon::http::decision_gate_route
