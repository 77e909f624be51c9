#include "daemon/http/deps.hpp"

#include "daemon/http/error_answers.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::http {

namespace {

// The capture backfill's handles. A run imports through its own copy of the
// intake's handles, so it may outlive the request that started it; the
// shutdown stops it between sessions and joins it.
backfill::Deps backfill_deps(const AppState& state) {
  return {
      .run = {.ledger = state.ledger,
              .progress = state.backfill,
              .import = [handles = intake_deps(state)](const protocol::AgentSession& session,
                                                      const std::vector<protocol::AgentSessionEvent>& events)
                  -> Result<void> {
                DADID_TRY(intake::import_stored(handles, session, events));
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

intake::Deps intake_deps(const AppState& state) {
  return {
      .ledger = state.ledger,
      .clock = state.clock,
      .extractor = [keys = state.model_keys, api = state.model_api] { return reextract::choose_extractor(keys, api); },
      .prompt_memory = state.prompt_memory,
      .bus = state.event_bus,
      .scoring = state.scoring.enabled,
  };
}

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
      .helm = {state.ledger, state.clock},
      .merge_guard_audited = std::nullopt,
      .pipeline = state.pipeline,
      .model_key_store = std::nullopt,
      .model_api = std::nullopt,
      .model_key = std::nullopt,
      .steering = {state.ledger, state.clock, std::make_shared<store::KeptRead<WrittenJson>>(version, 16),
                   std::make_shared<store::SessionFolds<WrittenJson>>(64),
                   std::make_shared<store::SessionFolds<steering::CarriedSteering>>(64)},
      .transcript = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
      .recent_prompts = {state.ledger},
      .capture_health = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 1)},
      .authorship = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
      .standup = {store::DecisionStore(state.ledger), state.clock},
      .deliberation = {store::DecisionStore(state.ledger)},
      .draft_list = {state.ledger},
      .guidance = {state.ledger},
      .intake = intake_deps(state),
      .nudge_events = {state.ledger},
      .prompt_calibration = {state.ledger, state.clock},
      .reveal = {state.ledger, state.clock},
      .turn_score_reads = {state.ledger},
      .digest = {.ledger = state.ledger,
                 .clock = state.clock,
                 .shares_direction = [ledger = state.ledger]() -> Result<bool> {
                   DADID_ASSIGN_OR_RETURN(const auto stored, store::app_settings::read(
                                                                 ledger, store::app_settings::kScoreVisibility));
                   return stored && score_visibility::parse_str(*stored) == ScoreVisibility::Direction;
                 }},
      .turn_scores = std::nullopt,
      .session_list = {state.ledger},
      .session_admin = std::nullopt,
      .memory = state.memory,
      .share = std::nullopt,
      .workspace_connected = state.sharing != nullptr,
      .whisper_observe = std::nullopt,
      .score_visibility = {state.ledger, state.clock},
      .ask = {state.memory ? std::shared_ptr<const memory::MemoryProvider>(state.memory)
                           : std::make_shared<const memory::StubMemoryProvider>()},
      .recap = {state.ledger},
      .artifact_intake = std::nullopt,
  };
  if (state.artifacts) deps.artifact_intake.emplace(intake::ArtifactDeps{state.ledger, *state.artifacts, state.clock});
  if (state.memory && state.pipeline) {
    deps.whisper_observe.emplace(whisper::ObserveDeps{
        state.memory,
        state.scorer ? state.scorer : std::make_shared<const whisper::HeuristicScorer>(),
        state.pipeline->pool()});
  }
  if (state.sharing && state.memory) deps.share.emplace(sharing::ShareDeps{state.sharing, state.memory, state.clock});
  if (state.memory && state.artifacts) {
    deps.session_admin.emplace(deletion::SessionAdminDeps{state.memory, state.ledger, *state.artifacts, state.clock});
  }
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
  if (state.model_api && state.model_keys) {
    deps.model_key.emplace(model_key::Deps{*state.model_api, state.model_keys});
    deps.turn_scores.emplace(turn_scores::Deps{state.ledger, state.clock, *state.model_api, state.model_keys,
                                               state.scoring.prefilter_enabled});
  }
  if (state.decision_drafts) deps.decision_drafts.emplace(decision_drafts::Deps{state.ledger, state.clock});
  if (deps.pipeline) deps.merge_guard_audited.emplace(merge_guard::AuditedDeps{*deps.pipeline, state.clock});
  return deps;
}

Response missing(const Deps&, std::type_identity<decision_drafts::Deps>) {
  return Response::text(503, "decision draft store not configured");
}

Response missing(const Deps&, std::type_identity<merge_guard::AuditedDeps>) {
  return ErrorAnswer(ApiError::internal("pipeline unavailable")).to_response();
}

Response missing(const Deps&, std::type_identity<model_key::StoreDeps>) {
  return ErrorAnswer::service_unavailable("model key store unavailable").to_response();
}

Response missing(const Deps&, std::type_identity<model_key::ApiDeps>) {
  return ErrorAnswer::service_unavailable("model api unavailable").to_response();
}

Response missing(const Deps& deps, std::type_identity<model_key::Deps>) {
  if (!deps.model_api) return missing(deps, std::type_identity<model_key::ApiDeps>{});
  return missing(deps, std::type_identity<model_key::StoreDeps>{});
}

Response missing(const Deps& deps, std::type_identity<turn_scores::Deps>) {
  return missing(deps, std::type_identity<model_key::Deps>{});
}

Response missing(const Deps& deps, std::type_identity<deletion::SessionAdminDeps>) {
  if (!deps.memory) return ErrorAnswer(ApiError::internal("memory provider unavailable")).to_response();
  return ErrorAnswer(ApiError::internal("artifact store unavailable")).to_response();
}

Response missing(const Deps& deps, std::type_identity<sharing::ShareDeps>) {
  if (!deps.workspace_connected) return ErrorAnswer(ApiError::internal("no workspace connected")).to_response();
  return ErrorAnswer(ApiError::internal("memory provider unavailable")).to_response();
}

Response missing(const Deps& deps, std::type_identity<whisper::ObserveDeps>) {
  if (!deps.memory) {
    return ErrorAnswer(ApiError::internal("memory provider unavailable — whisper observation cannot run")).to_response();
  }
  return ErrorAnswer(ApiError::internal("pipeline unavailable")).to_response();
}

Response missing(const Deps&, std::type_identity<intake::ArtifactDeps>) {
  return ErrorAnswer::json(ApiError::internal("artifact store unavailable")).to_response();
}

}  // namespace dadid::daemon::http
