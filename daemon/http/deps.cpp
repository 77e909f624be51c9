/*
 * Builds the records of handles that the feature functions work with, all from one AppState.
 * Records that start background work or choose a model get small functions that capture their own
 * copies of the handles, so these do not depend on the AppState reference after it is built.
 * Caches and folds are created here and held by shared pointers, so copies of a record use the
 * same ones. The workspace record is the exception: it may be left out, and `missing` supplies the
 * answer for that case.
 */
#include "daemon/http/deps.hpp"

#include <pthread.h>

#include "daemon/http/error_answers.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/reveal/kept_history.hpp"
#include "daemon/scoring/scoring_worker.hpp"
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
                // Passes on only the error; the result of a successful import is dropped, because
                // a run needs to know no more than whether the session went in.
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
                // The choice is made when the function is called, not when the record is built.
                return reextract::choose_extractor(keys, api);
              }},
      .start_run = [runs = state.runs](std::function<void(const std::atomic<bool>&)> fn) {
        return runs->start("reextract", std::move(fn));
      },
  };
}

}  // namespace

// Called for the direct intake, for the event delivery and for the backfill, so that all three
// store events with the same handles. Each call returns a separate record.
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

// Dereferences the model API and the pipeline, so both have to be set in `state`. Each call
// creates new, empty caches and folds; two Deps built from one state would share none of them.
Deps Deps::from(const AppState& state) {
  const auto& version = state.ledger_version;
  // Copies of the API share its verified origins.
  const std::shared_ptr<const model::ModelApi> api = state.model_api;
  // Designated initializers have to follow the order in which Deps declares its fields. A field
  // left out here is not an error in the language but gets its default value, so a new record has
  // to be added in both places, and in `records()` for deps_for to find it.
  Deps deps{
      .decision_gate = {state.ledger, state.clock},
      .decision_drafts = {state.ledger, state.clock},
      .merge_guard = {state.ledger, state.clock, state.control_token.has_value()},
      .pause = {state.ledger, state.clock, state.pause_settled},
      .scoring_queue = {state.ledger, state.clock, state.scoring, scoring_queue::Judge{*api, state.model_keys}},
      .harness_rules = {state.ledger, state.clock, state.prompt_memory},
      .backfill = backfill_deps(state),
      .reextract = reextract_deps(state),
      .helm = {state.ledger, state.clock, std::make_shared<helm_fold::HelmFolds>(helm_fold::kKeptSessions)},
      .pipeline = state.pipeline,
      .merge_guard_audited = {*state.pipeline, state.clock},
      .model_key_store = {state.model_keys,
                          [api](std::string_view origin) {
                            // `api` points to a const object, so the change is made through a
                            // copy. That is enough because of the origins the copies share.
                            model::ModelApi copy = *api;
                            copy.forget_local_runtime(origin);
                          }},
      .model_api = {*api},
      .model_key = {*api, state.model_keys},
      .steering = {state.ledger, state.clock, std::make_shared<store::KeptRead<WrittenJson>>(version, 16),
                   std::make_shared<store::SessionFolds<WrittenJson>>(64),
                   std::make_shared<store::SessionFolds<steering::CarriedSteering>>(64)},
      .transcript = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4)},
      .recent_prompts = {state.ledger},
      .capture_health = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 1)},
      .authorship = {state.ledger, std::make_shared<store::KeptRead<WrittenJson>>(version, 4),
                     std::make_shared<authorship::TrendFolds>()},
      .standup = {state.decisions, state.clock},
      .deliberation = {state.decisions},
      .draft_list = {state.ledger},
      .draft_review = {state.ledger, state.clock, state.memory},
      .guidance = {state.ledger},
      .intake = intake_deps(state),
      .event_delivery = {intake_deps(state), state.intake_writer,
                         [pool = state.prompt_follow_ups](std::function<void()> work) {
                           // The work is moved into the posted job, which therefore owns it after
                           // the caller has returned.
                           pool->post([work = std::move(work)] {
                             // A thread_local initializer runs once per thread, so a pool thread
                             // is named at its first job and later jobs skip the call. Linux
                             // allows 15 characters in a thread name, and a longer one would be
                             // refused.
                             thread_local const bool named = [] {
                               pthread_setname_np(pthread_self(), "prompt-follow");
                               return true;
                             }();
                             (void)named;
                             work();
                           });
                         }},
      .nudge_events = {state.ledger},
      .prompt_calibration = {state.ledger, state.clock},
      .reveal = {state.ledger, state.clock, std::make_shared<reveal::KeptHistory>()},
      .turn_score_reads = {state.ledger},
      .digest = {.ledger = state.ledger,
                 .clock = state.clock,
                 .shares_direction = [ledger = state.ledger]() -> Result<bool> {
                   // Read from the ledger at each call, so a changed setting counts from the next
                   // call on. A failed read is returned as an error and not taken for "no".
                   DADID_ASSIGN_OR_RETURN(const auto stored, store::app_settings::read(
                                                                 ledger, store::app_settings::kScoreVisibility));
                   // A setting that was never stored gives false.
                   return stored && score_visibility::parse_str(*stored) == ScoreVisibility::Direction;
                 }},
      .turn_scores = {state.ledger, state.clock, *api, state.model_keys, state.scoring.prefilter_enabled},
      .session_list = {state.ledger},
      .session_admin = {state.memory, state.ledger, state.artifacts, state.clock},
      .memory_delete = {state.memory, state.ledger, state.clock},
      .feedback = {state.pipeline},
      .share = std::nullopt,
      .whisper_observe = {state.memory, state.scorer, state.pipeline->pool()},
      .score_visibility = {state.ledger, state.clock},
      .nudge_settings = {state.ledger, state.clock},
      .ask = {state.memory},
      .recap = {state.ledger},
      .artifact_intake = {state.ledger, state.artifacts, state.clock},
      .event_intake = {state.pipeline, state.ledger, state.clock},
      .status_report = {state.config, state.ledger},
      .shutdown = {state.shutdown},
      .decision_list = {state.decisions},
      .decision_moves = {state.decisions, state.clock},
      .capture_session_end = {state.ledger, state.clock},
      .surface = {state.ledger, state.next_actions, state.clock},
      .next_action = {state.ledger, state.next_actions},
      .daily_stats = {state.ledger},
  };
  // Filled in afterwards because it depends on the configuration. Left empty, it makes deps_for
  // return the answer of `missing` instead of a record.
  if (state.sharing) deps.share.emplace(sharing::ShareDeps{state.sharing, state.memory, state.clock});
  return deps;
}

// Chosen by the record's type. deps_for calls `missing` only for a record that is not held by
// value, so another optional record bound to a route needs an overload of its own, or the code
// will not compile.
Response missing(const Deps&, std::type_identity<sharing::ShareDeps>) {
  return ErrorAnswer(ApiError::internal("no workspace connected")).to_response();
}

}  // namespace dadid::daemon::http
