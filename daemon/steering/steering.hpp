#pragma once

// The steering analysis of one session: the detectors' findings in turn
// order, the abandoned-session finding kept apart, the review gates, the
// cadence of prompts and agent actions, and a one-word state. Deterministic,
// no model and no store.

#include <cstdint>
#include <span>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/steering/gates.hpp"
#include "daemon/steering/signals.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {

struct Cadence {
  // Turns of role "user", whoever wrote them.
  std::uint64_t human_turns = 0;
  std::uint64_t agent_actions = 0;
  // agent_actions / human_turns; 0 without a prompt turn.
  double actions_per_check_in = 0.0;
  std::uint64_t longest_unattended_run = 0;
  friend bool operator==(const Cadence&, const Cadence&) = default;
};
DADID_JSON_RECORD(Cadence);

enum class SteeringState { kSteady, kDrifting, kNeedsYou, kUnknown };
constexpr auto json_enum(SteeringState) {
  return json::enum_spec("SteeringState", "steady", "drifting", "needs_you", "unknown");
}

struct SessionSteering {
  std::vector<SteeringSignal> signals;
  // At most one: the abandoned-session finding, which never counts toward
  // the state.
  std::vector<SteeringSignal> recorded;
  gates::ReviewGates gates;
  Cadence cadence;
  SteeringState state = SteeringState::kUnknown;
  friend bool operator==(const SessionSteering&, const SessionSteering&) = default;
};
DADID_JSON_RECORD(SessionSteering);

Cadence cadence_of(std::span<const turns::DerivedTurn> turns);
// Unknown without a prompt turn; otherwise by the attention signals: none
// steady, one drifting, more needs_you.
SteeringState state_of(const Cadence& cadence, std::span<const SteeringSignal> signals);

SessionSteering analyze(std::span<const turns::DerivedTurn> turns);

}  // namespace dadid::daemon::steering
