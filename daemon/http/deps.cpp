#include "daemon/http/deps.hpp"

#include "daemon/http/error_answers.hpp"
#include "daemon/pipeline/pipeline.hpp"

namespace dadid::daemon::http {

Deps Deps::from(const AppState& state) {
  Deps deps{
      .decision_gate = {state.ledger, state.clock},
      .merge_guard = {state.ledger, state.clock, state.control_token.has_value()},
      .merge_guard_audited = std::nullopt,
      .pipeline = state.pipeline,
      .steering = {state.ledger, state.clock,
                   std::make_shared<store::KeptRead<WrittenJson>>(
                       state.ledger_version ? *state.ledger_version : store::LedgerVersion(state.ledger), 16)},
      .transcript = {state.ledger},
  };
  if (deps.pipeline) deps.merge_guard_audited.emplace(merge_guard::AuditedDeps{*deps.pipeline, state.clock});
  return deps;
}

std::expected<const decision_gate::Deps*, Response> deps_for(const Deps& deps,
                                                             std::type_identity<decision_gate::Deps>) {
  return &deps.decision_gate;
}

std::expected<const merge_guard::Deps*, Response> deps_for(const Deps& deps, std::type_identity<merge_guard::Deps>) {
  return &deps.merge_guard;
}

std::expected<const steering::Deps*, Response> deps_for(const Deps& deps, std::type_identity<steering::Deps>) {
  return &deps.steering;
}

std::expected<const turns::Deps*, Response> deps_for(const Deps& deps, std::type_identity<turns::Deps>) {
  return &deps.transcript;
}

std::expected<const merge_guard::AuditedDeps*, Response> deps_for(const Deps& deps,
                                                                  std::type_identity<merge_guard::AuditedDeps>) {
  if (!deps.merge_guard_audited) return std::unexpected(ErrorAnswer(ApiError::internal("pipeline unavailable")).to_response());
  return &*deps.merge_guard_audited;
}

}  // namespace dadid::daemon::http
