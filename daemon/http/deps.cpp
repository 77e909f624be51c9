#include "daemon/http/deps.hpp"

#include "daemon/http/error_answers.hpp"
#include "daemon/http/session_import.hpp"
#include "daemon/pipeline/pipeline.hpp"

namespace dadid::daemon::http {

namespace {

// The capture backfill's handles. A run imports through its own copy of the
// state (every handle but the runs), so it may outlive the request that
// started it; the shutdown stops it between sessions and joins it.
backfill::Deps backfill_deps(const AppState& state) {
  auto run_state = std::make_shared<const AppState>(state.for_background_run());
  return {
      .run = {.ledger = state.ledger,
              .progress = state.backfill,
              .import = [run_state](const protocol::AgentSession& session,
                                    const std::vector<protocol::AgentSessionEvent>& events) -> Result<void> {
                DADID_TRY(handlers::import_session_inner(*run_state, session, events));
                return {};
              }},
      .projects_dir = state.claude_projects_dir,
      .start_run = [runs = state.runs](std::function<void(const std::atomic<bool>&)> fn) {
        return runs->start("backfill", std::move(fn));
      },
  };
}

}  // namespace

Deps Deps::from(const AppState& state) {
  const auto version = state.ledger_version ? *state.ledger_version : store::LedgerVersion(state.ledger);
  Deps deps{
      .decision_gate = {state.ledger, state.clock},
      .merge_guard = {state.ledger, state.clock, state.control_token.has_value()},
      .pause = {state.ledger, state.clock},
      .harness_rules = {state.ledger, state.clock, state.prompt_memory},
      .backfill = backfill_deps(state),
      .helm = {state.ledger, state.clock, state.store_pool},
      .merge_guard_audited = std::nullopt,
      .pipeline = state.pipeline,
      .steering = {state.ledger, state.clock,
                   std::make_shared<store::KeptRead<WrittenJson>>(version, 16)},
      .transcript = {state.ledger},
      .capture_health = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 1)},
      .authorship = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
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

std::expected<const pause::Deps*, Response> deps_for(const Deps& deps, std::type_identity<pause::Deps>) {
  return &deps.pause;
}

std::expected<const harness_rules::Deps*, Response> deps_for(const Deps& deps,
                                                             std::type_identity<harness_rules::Deps>) {
  return &deps.harness_rules;
}

std::expected<const backfill::Deps*, Response> deps_for(const Deps& deps, std::type_identity<backfill::Deps>) {
  return &deps.backfill;
}

std::expected<const helm::Deps*, Response> deps_for(const Deps& deps, std::type_identity<helm::Deps>) {
  return &deps.helm;
}

std::expected<const capture_health::Deps*, Response> deps_for(const Deps& deps,
                                                              std::type_identity<capture_health::Deps>) {
  return &deps.capture_health;
}

std::expected<const authorship::Deps*, Response> deps_for(const Deps& deps, std::type_identity<authorship::Deps>) {
  return &deps.authorship;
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
