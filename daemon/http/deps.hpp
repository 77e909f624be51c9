#pragma once

// What the feature functions of bound routes receive (route_binding.hpp):
// each feature's own record of the handles it uses, none of them null,
// built once per router from the state `serve` assembles.

#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/recent_prompts.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/backfill/backfill.hpp"
#include "daemon/capture_health/capture_health.hpp"
#include "daemon/capture_sink/session_end.hpp"
#include "daemon/decision_drafts/decision_drafts.hpp"
#include "daemon/decisions/decision_list.hpp"
#include "daemon/decisions/decision_moves.hpp"
#include "daemon/decisions/deliberation.hpp"
#include "daemon/decisions/standup.hpp"
#include "daemon/deletion/memory_deletion.hpp"
#include "daemon/deletion/session_admin.hpp"
#include "daemon/decision_gate/gate.hpp"
#include "daemon/draft_review/draft_list.hpp"
#include "daemon/draft_review/review.hpp"
#include "daemon/digest/daily.hpp"
#include "daemon/dogfood/next_action.hpp"
#include "daemon/extract/reextract.hpp"
#include "daemon/guidance/guidance.hpp"
#include "daemon/http/state.hpp"
#include "daemon/intake/artifact_intake.hpp"
#include "daemon/intake/event_delivery.hpp"
#include "daemon/intake/intake.hpp"
#include "daemon/memory/ask_recap.hpp"
#include "daemon/merge_guard/merge_guard.hpp"
#include "daemon/model/model_key.hpp"
#include "daemon/pipeline/event_intake.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/pipeline/feedback.hpp"
#include "daemon/reveal/reveal.hpp"
#include "daemon/scoring/scoring_queue.hpp"
#include "daemon/scoring/turn_scores.hpp"
#include "daemon/settings/nudge_settings.hpp"
#include "daemon/settings/score_visibility_setting.hpp"
#include "daemon/sharing/share.hpp"
#include "daemon/stats/daily.hpp"
#include "daemon/status/service.hpp"
#include "daemon/steering/harness_rules.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/steering/nudge_events.hpp"
#include "daemon/steering/prompt_calibration.hpp"
#include "daemon/steering/steering_reads.hpp"
#include "daemon/surface/envelopes.hpp"
#include "daemon/turns/transcript.hpp"
#include "daemon/whisper/observe.hpp"

namespace dadid::daemon::http {

struct Deps {
  decision_gate::Deps decision_gate;
  decision_drafts::Deps decision_drafts;
  merge_guard::Deps merge_guard;
  pause::Deps pause;
  scoring_queue::Deps scoring_queue;
  harness_rules::Deps harness_rules;
  backfill::Deps backfill;
  reextract::Deps reextract;
  helm::Deps helm;
  std::shared_ptr<const pipeline::Pipeline> pipeline;  // keeps the audited writes' pipeline alive
  merge_guard::AuditedDeps merge_guard_audited;
  model_key::StoreDeps model_key_store;
  model_key::ApiDeps model_api;
  model_key::Deps model_key;
  steering::Deps steering;
  turns::Deps transcript;
  recent_prompts::Deps recent_prompts;
  capture_health::Deps capture_health;
  authorship::Deps authorship;
  ::dadid::daemon::decisions::StandupDeps standup;
  ::dadid::daemon::decisions::DeliberationDeps deliberation;
  draft_review::ListDeps draft_list;
  draft_review::ReviewDeps draft_review;
  ::dadid::daemon::guidance::Deps guidance;
  intake::Deps intake;
  intake::EventDeps event_delivery;
  nudge_events::Deps nudge_events;
  prompt_calibration::Deps prompt_calibration;
  reveal::Deps reveal;
  turn_scores::ReadDeps turn_score_reads;
  digest::Deps digest;
  turn_scores::Deps turn_scores;
  deletion::SessionListDeps session_list;
  deletion::SessionAdminDeps session_admin;
  deletion::MemoryDeleteDeps memory_delete;
  pipeline::FeedbackDeps feedback;
  // Only with a connected workspace (a `[workspace]` section): the one
  // record the configuration may leave out.
  std::optional<sharing::ShareDeps> share;
  whisper::ObserveDeps whisper_observe;
  score_visibility::SettingDeps score_visibility;
  nudge_settings::Deps nudge_settings;
  memory::AskDeps ask;
  memory::RecapDeps recap;
  intake::ArtifactDeps artifact_intake;
  pipeline::EventIntakeDeps event_intake;
  status::ReportDeps status_report;
  status::ShutdownDeps shutdown;
  ::dadid::daemon::decisions::Deps decision_list;
  ::dadid::daemon::decisions::MoveDeps decision_moves;
  capture_sink::SessionEndDeps capture_session_end;
  ::dadid::daemon::surface::EnvelopeDeps surface;
  ::dadid::daemon::dogfood::NextActionDeps next_action;
  ::dadid::daemon::stats::DailyDeps daily_stats;

  static Deps from(const AppState& state);

  // Every record, each of its own type, for `deps_for`.
  auto records() const {
    return std::tie(decision_gate, decision_drafts, merge_guard, pause, scoring_queue, harness_rules, backfill,
                    reextract, helm, merge_guard_audited, model_key_store, model_api, model_key, steering, transcript,
                    recent_prompts, capture_health, authorship, intake, event_delivery, nudge_events,
                    prompt_calibration, reveal, turn_score_reads, digest, turn_scores, standup, deliberation,
                    draft_list, draft_review, guidance, session_list, session_admin, memory_delete, feedback, share,
                    whisper_observe, score_visibility, nudge_settings, ask, recap, artifact_intake, event_intake,
                    status_report, shutdown, decision_list, decision_moves, capture_session_end, surface, next_action,
                    daily_stats);
  }
};

// The capture intake's handles.
intake::Deps intake_deps(const AppState& state);

// Why this state has no record of type D, for the one record only some
// states have: without a workspace, 500 "internal: no workspace connected".
net::server::Response missing(const Deps& deps, std::type_identity<sharing::ShareDeps>);

namespace deps_detail {

template <class D>
void pick(const D& record, const D*& out) {
  out = &record;
}
template <class D>
void pick(const std::optional<D>& record, const D*& out) {
  if (record) out = &*record;
}
template <class D, class R>
void pick(const R&, const D*&) {}

// Whether every state has the record of type D (it is held by value).
template <class D, class Records>
struct AlwaysHeld;
template <class D, class... R>
struct AlwaysHeld<D, std::tuple<const R&...>> : std::bool_constant<(std::is_same_v<R, D> || ...)> {};

}  // namespace deps_detail

// The record a feature function of type D takes, found by its type among
// the state's records, or the answer when this state has none.
template <class D>
std::expected<const D*, net::server::Response> deps_for(const Deps& deps,
                                                    [[maybe_unused]] std::type_identity<D> type) {
  const D* found = nullptr;
  std::apply([&found](const auto&... record) { (deps_detail::pick(record, found), ...); }, deps.records());
  if constexpr (!deps_detail::AlwaysHeld<D, decltype(deps.records())>::value) {
    if (!found) return std::unexpected(missing(deps, type));
  }
  return found;
}

}  // namespace dadid::daemon::http
