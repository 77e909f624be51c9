#pragma once

// What the feature functions of bound routes receive (route_binding.hpp):
// each feature's own record of the handles it uses, none of them null,
// built once per router from the state `serve` assembles.

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/recent_prompts.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/backfill/backfill.hpp"
#include "daemon/capture_health/capture_health.hpp"
#include "daemon/decision_drafts/decision_drafts.hpp"
#include "daemon/decision_gate/gate.hpp"
#include "daemon/digest/daily.hpp"
#include "daemon/extract/reextract.hpp"
#include "daemon/http/state.hpp"
#include "daemon/intake/intake.hpp"
#include "daemon/merge_guard/merge_guard.hpp"
#include "daemon/model/model_key.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/reveal/reveal.hpp"
#include "daemon/scoring/scoring_queue.hpp"
#include "daemon/scoring/turn_scores.hpp"
#include "daemon/steering/harness_rules.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/steering/nudge_events.hpp"
#include "daemon/steering/prompt_calibration.hpp"
#include "daemon/steering/steering_reads.hpp"
#include "daemon/turns/transcript.hpp"

namespace dadid::daemon::http {

struct Deps {
  decision_gate::Deps decision_gate;
  // Only with the draft store; `serve` always has it, a test may take it
  // away to see the review routes answer without it.
  std::optional<decision_drafts::Deps> decision_drafts;
  merge_guard::Deps merge_guard;
  pause::Deps pause;
  scoring_queue::Deps scoring_queue;
  harness_rules::Deps harness_rules;
  backfill::Deps backfill;
  reextract::Deps reextract;
  helm::Deps helm;
  // Only with a pipeline. `serve` always wires one; a state a test builds
  // without it leaves the audited merge-guard writes unavailable.
  std::optional<merge_guard::AuditedDeps> merge_guard_audited;
  std::shared_ptr<const pipeline::Pipeline> pipeline;  // keeps the audited writes' pipeline alive
  // Only with the model key store, the model API, or both; `serve` always
  // has both, a test may take either away.
  std::optional<model_key::StoreDeps> model_key_store;
  std::optional<model_key::ApiDeps> model_api;
  std::optional<model_key::Deps> model_key;
  steering::Deps steering;
  turns::Deps transcript;
  recent_prompts::Deps recent_prompts;
  capture_health::Deps capture_health;
  authorship::Deps authorship;
  intake::Deps intake;
  nudge_events::Deps nudge_events;
  prompt_calibration::Deps prompt_calibration;
  reveal::Deps reveal;
  turn_scores::ReadDeps turn_score_reads;
  digest::Deps digest;
  // Only with the model API and key store, as `model_key`.
  std::optional<turn_scores::Deps> turn_scores;

  static Deps from(const AppState& state);
};

// The capture intake's handles.
intake::Deps intake_deps(const AppState& state);

// The record a feature function of type D takes, or the answer when this
// state has none: without a pipeline, 500 "internal: pipeline unavailable",
// as those routes answered before they took their handles from here.
std::expected<const decision_gate::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                          std::type_identity<decision_gate::Deps>);
// Without the draft store, 503 "decision draft store not configured".
std::expected<const decision_drafts::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                            std::type_identity<decision_drafts::Deps>);
std::expected<const merge_guard::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                        std::type_identity<merge_guard::Deps>);
std::expected<const pause::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<pause::Deps>);
std::expected<const scoring_queue::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                          std::type_identity<scoring_queue::Deps>);
std::expected<const reextract::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                      std::type_identity<reextract::Deps>);
std::expected<const helm::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<helm::Deps>);
std::expected<const backfill::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                     std::type_identity<backfill::Deps>);
std::expected<const harness_rules::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                          std::type_identity<harness_rules::Deps>);
std::expected<const steering::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                     std::type_identity<steering::Deps>);
std::expected<const turns::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<turns::Deps>);
std::expected<const recent_prompts::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                           std::type_identity<recent_prompts::Deps>);
// Without the key store, 503 {"error":"model key store unavailable"};
// without the API, 503 {"error":"model api unavailable"} (asked first).
std::expected<const model_key::StoreDeps*, net::server::Response> deps_for(const Deps& deps,
                                                                           std::type_identity<model_key::StoreDeps>);
std::expected<const model_key::ApiDeps*, net::server::Response> deps_for(const Deps& deps,
                                                                         std::type_identity<model_key::ApiDeps>);
std::expected<const model_key::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                      std::type_identity<model_key::Deps>);
std::expected<const capture_health::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                           std::type_identity<capture_health::Deps>);
std::expected<const authorship::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                       std::type_identity<authorship::Deps>);
std::expected<const merge_guard::AuditedDeps*, net::server::Response> deps_for(
    const Deps& deps, std::type_identity<merge_guard::AuditedDeps>);
std::expected<const intake::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                   std::type_identity<intake::Deps>);
std::expected<const nudge_events::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                         std::type_identity<nudge_events::Deps>);
std::expected<const prompt_calibration::Deps*, net::server::Response> deps_for(
    const Deps& deps, std::type_identity<prompt_calibration::Deps>);
std::expected<const reveal::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<reveal::Deps>);
std::expected<const digest::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<digest::Deps>);
std::expected<const turn_scores::ReadDeps*, net::server::Response> deps_for(
    const Deps& deps, std::type_identity<turn_scores::ReadDeps>);
// As model_key::Deps: the API asked first, then the key store.
std::expected<const turn_scores::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                        std::type_identity<turn_scores::Deps>);

}  // namespace dadid::daemon::http
