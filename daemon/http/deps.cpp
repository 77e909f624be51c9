#include "daemon/http/deps.hpp"

#include "daemon/http/error_answers.hpp"
#include "daemon/http/session_import.hpp"
#include "daemon/model/model_api.hpp"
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

// The memory-draft re-extraction's handles; a run keeps its own copy of
// them (every one but the runs).
reextract::Deps reextract_deps(const AppState& state) {
  return {
      .run = {.ledger = state.ledger,
              .clock = state.clock,
              .progress = state.reextract,
              .extractor = [keys = state.model_keys, api = state.model_api] {
                return reextract::choose_extractor(keys, api);
              }},
      .start_run = [runs = state.runs](std::function<void(const std::atomic<bool>&)> fn) {
        return runs->start("reextract", std::move(fn));
      },
  };
}

}  // namespace

Deps Deps::from(const AppState& state) {
  const auto version = state.ledger_version ? *state.ledger_version : store::LedgerVersion(state.ledger);
  Deps deps{
      .decision_gate = {state.ledger, state.clock},
      .decision_drafts = std::nullopt,
      .merge_guard = {state.ledger, state.clock, state.control_token.has_value()},
      .pause = {state.ledger, state.clock},
      .scoring_queue = {state.ledger, state.clock, state.scoring, std::nullopt},
      .harness_rules = {state.ledger, state.clock, state.prompt_memory},
      .backfill = backfill_deps(state),
      .reextract = reextract_deps(state),
      .helm = {state.ledger, state.clock, state.store_pool},
      .merge_guard_audited = std::nullopt,
      .pipeline = state.pipeline,
      .model_key_store = std::nullopt,
      .model_api = std::nullopt,
      .model_key = std::nullopt,
      .steering = {state.ledger, state.clock,
                   std::make_shared<store::KeptRead<WrittenJson>>(version, 16)},
      .transcript = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
      .recent_prompts = {state.ledger},
      .capture_health = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 1)},
      .authorship = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
  };
  if (state.model_api && state.model_keys) {
    deps.scoring_queue.judge.emplace(scoring_queue::Judge{*state.model_api, state.model_keys});
  }
  if (state.model_keys) {
    // Copies of the API share its verified origins.
    const auto api = state.model_api;
    deps.model_key_store.emplace(model_key::StoreDeps{state.model_keys, [api](std::string_view origin) {
                                                        if (!api) return;
                                                        model::ModelApi copy = *api;
                                                        copy.forget_local_runtime(origin);
                                                      }});
  }
  if (state.model_api) deps.model_api.emplace(model_key::ApiDeps{*state.model_api});
  if (state.model_api && state.model_keys) deps.model_key.emplace(model_key::Deps{*state.model_api, state.model_keys});
  if (state.decision_drafts) deps.decision_drafts.emplace(decision_drafts::Deps{state.ledger, state.clock});
  if (deps.pipeline) deps.merge_guard_audited.emplace(merge_guard::AuditedDeps{*deps.pipeline, state.clock});
  return deps;
}

std::expected<const decision_gate::Deps*, Response> deps_for(const Deps& deps,
                                                             std::type_identity<decision_gate::Deps>) {
  return &deps.decision_gate;
}

std::expected<const decision_drafts::Deps*, Response> deps_for(const Deps& deps,
                                                               std::type_identity<decision_drafts::Deps>) {
  if (!deps.decision_drafts) return std::unexpected(Response::text(503, "decision draft store not configured"));
  return &*deps.decision_drafts;
}

std::expected<const merge_guard::Deps*, Response> deps_for(const Deps& deps, std::type_identity<merge_guard::Deps>) {
  return &deps.merge_guard;
}

std::expected<const pause::Deps*, Response> deps_for(const Deps& deps, std::type_identity<pause::Deps>) {
  return &deps.pause;
}

std::expected<const scoring_queue::Deps*, Response> deps_for(const Deps& deps,
                                                             std::type_identity<scoring_queue::Deps>) {
  return &deps.scoring_queue;
}

std::expected<const harness_rules::Deps*, Response> deps_for(const Deps& deps,
                                                             std::type_identity<harness_rules::Deps>) {
  return &deps.harness_rules;
}

std::expected<const backfill::Deps*, Response> deps_for(const Deps& deps, std::type_identity<backfill::Deps>) {
  return &deps.backfill;
}

std::expected<const reextract::Deps*, Response> deps_for(const Deps& deps, std::type_identity<reextract::Deps>) {
  return &deps.reextract;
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

std::expected<const model_key::StoreDeps*, Response> deps_for(const Deps& deps,
                                                              std::type_identity<model_key::StoreDeps>) {
  if (!deps.model_key_store) return std::unexpected(ErrorAnswer::service_unavailable("model key store unavailable").to_response());
  return &*deps.model_key_store;
}

std::expected<const model_key::ApiDeps*, Response> deps_for(const Deps& deps, std::type_identity<model_key::ApiDeps>) {
  if (!deps.model_api) return std::unexpected(ErrorAnswer::service_unavailable("model api unavailable").to_response());
  return &*deps.model_api;
}

std::expected<const model_key::Deps*, Response> deps_for(const Deps& deps, std::type_identity<model_key::Deps>) {
  if (!deps.model_api) return std::unexpected(ErrorAnswer::service_unavailable("model api unavailable").to_response());
  if (!deps.model_key) return std::unexpected(ErrorAnswer::service_unavailable("model key store unavailable").to_response());
  return &*deps.model_key;
}

std::expected<const recent_prompts::Deps*, Response> deps_for(const Deps& deps,
                                                              std::type_identity<recent_prompts::Deps>) {
  return &deps.recent_prompts;
}

std::expected<const merge_guard::AuditedDeps*, Response> deps_for(const Deps& deps,
                                                                  std::type_identity<merge_guard::AuditedDeps>) {
  if (!deps.merge_guard_audited) return std::unexpected(ErrorAnswer(ApiError::internal("pipeline unavailable")).to_response());
  return &*deps.merge_guard_audited;
}

}  // namespace dadid::daemon::http
