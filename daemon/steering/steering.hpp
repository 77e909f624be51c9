#pragma once

// The steering analysis of one session: the detectors' findings in turn
// order, the abandoned-session finding kept apart, the review gates, the
// cadence of prompts and agent actions, and a one-word state. Deterministic,
// no model and no store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/authorship.hpp"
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

// `analyze` one turn at a time, for a session read as a stream: it keeps
// what the findings need (one prompt's text, the clauses and paths seen,
// a seq and a flag per turn), never the turns.
class SessionFold {
 public:
  SessionFold();
  ~SessionFold();
  SessionFold(SessionFold&&) noexcept;
  SessionFold& operator=(SessionFold&&) noexcept;
  // A copy goes on taking turns apart from the original (a kept fold is
  // carried over appended events, and finished, on copies).
  SessionFold(const SessionFold& other);
  SessionFold& operator=(const SessionFold& other);

  // The next turn. Gives the authorship of a prompt turn the scoring code
  // classifies (classified_prompt_turns), none for any other turn.
  std::optional<protocol::Authorship> add(const turns::DerivedTurn& turn);
  // `same(position, opener)`: whether the turn added at that 0-based
  // position has `opener` as its summary; asked only of turns before the
  // opening prompt whose summary may be it.
  SessionSteering finish(const std::function<bool(std::size_t position, std::string_view opener)>& same) &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dadid::daemon::steering
