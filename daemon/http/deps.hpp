#pragma once

// What the feature functions of bound routes receive (route_binding.hpp):
// each feature's own record of the handles it uses, none of them null,
// built once per router from the state `serve` assembles.

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "dadid_net/http_server.hpp"
#include "daemon/authorship/trend.hpp"
#include "daemon/backfill/backfill.hpp"
#include "daemon/capture_health/capture_health.hpp"
#include "daemon/decision_gate/gate.hpp"
#include "daemon/http/state.hpp"
#include "daemon/merge_guard/merge_guard.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/steering/harness_rules.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/steering/steering_reads.hpp"
#include "daemon/turns/transcript.hpp"

namespace dadid::daemon::http {

struct Deps {
  decision_gate::Deps decision_gate;
  merge_guard::Deps merge_guard;
  pause::Deps pause;
  harness_rules::Deps harness_rules;
  backfill::Deps backfill;
  helm::Deps helm;
  // Only with a pipeline. `serve` always wires one; a state a test builds
  // without it leaves the audited merge-guard writes unavailable.
  std::optional<merge_guard::AuditedDeps> merge_guard_audited;
  std::shared_ptr<const pipeline::Pipeline> pipeline;  // keeps the audited writes' pipeline alive
  steering::Deps steering;
  turns::Deps transcript;
  capture_health::Deps capture_health;
  authorship::Deps authorship;

  static Deps from(const AppState& state);
};

// The record a feature function of type D takes, or the answer when this
// state has none: without a pipeline, 500 "internal: pipeline unavailable",
// as those routes answered before they took their handles from here.
std::expected<const decision_gate::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                          std::type_identity<decision_gate::Deps>);
std::expected<const merge_guard::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                        std::type_identity<merge_guard::Deps>);
std::expected<const pause::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<pause::Deps>);
std::expected<const helm::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<helm::Deps>);
std::expected<const backfill::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                     std::type_identity<backfill::Deps>);
std::expected<const harness_rules::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                          std::type_identity<harness_rules::Deps>);
std::expected<const steering::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                     std::type_identity<steering::Deps>);
std::expected<const turns::Deps*, net::server::Response> deps_for(const Deps& deps, std::type_identity<turns::Deps>);
std::expected<const capture_health::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                           std::type_identity<capture_health::Deps>);
std::expected<const authorship::Deps*, net::server::Response> deps_for(const Deps& deps,
                                                                       std::type_identity<authorship::Deps>);
std::expected<const merge_guard::AuditedDeps*, net::server::Response> deps_for(
    const Deps& deps, std::type_identity<merge_guard::AuditedDeps>);

}  // namespace dadid::daemon::http
