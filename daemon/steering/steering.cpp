#include "daemon/steering/steering.hpp"

#include <algorithm>

#include "daemon/steering/detectors.hpp"

namespace dadid::daemon::steering {

namespace {

constexpr auto kSteeringSignal = json::record<SteeringSignal>(
    "SteeringSignal", json::required("kind", &SteeringSignal::kind),
    json::required("severity", &SteeringSignal::severity), json::required("turn", &SteeringSignal::turn),
    json::required("detail", &SteeringSignal::detail));
constexpr auto kCadence = json::record<Cadence>(
    "Cadence", json::required("humanTurns", &Cadence::human_turns),
    json::required("agentActions", &Cadence::agent_actions),
    json::required("actionsPerCheckIn", &Cadence::actions_per_check_in),
    json::required("longestUnattendedRun", &Cadence::longest_unattended_run));
constexpr auto kSessionSteering = json::record<SessionSteering>(
    "SessionSteering", json::required("signals", &SessionSteering::signals),
    json::required("recorded", &SessionSteering::recorded), json::required("reviewGates", &SessionSteering::gates),
    json::required("cadence", &SessionSteering::cadence), json::required("state", &SessionSteering::state));

void append(std::vector<SteeringSignal>& out, std::vector<SteeringSignal> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

DADID_JSON_RECORD_IMPL(SteeringSignal, kSteeringSignal)
DADID_JSON_RECORD_IMPL(Cadence, kCadence)
DADID_JSON_RECORD_IMPL(SessionSteering, kSessionSteering)

Cadence cadence_of(std::span<const turns::DerivedTurn> turns) {
  Cadence c;
  std::uint64_t run = 0;
  for (const auto& t : turns) {
    if (t.role == "user") {
      ++c.human_turns;
      run = 0;
    } else {
      ++run;
      c.longest_unattended_run = std::max(c.longest_unattended_run, run);
    }
  }
  c.agent_actions = turns.size() - c.human_turns;
  c.actions_per_check_in =
      c.human_turns == 0 ? 0.0 : static_cast<double>(c.agent_actions) / static_cast<double>(c.human_turns);
  return c;
}

SteeringState state_of(const Cadence& cadence, std::span<const SteeringSignal> signals) {
  if (cadence.human_turns == 0) return SteeringState::kUnknown;
  const auto attention =
      std::ranges::count(signals, Severity::kAttention, &SteeringSignal::severity);
  if (attention == 0) return SteeringState::kSteady;
  return attention == 1 ? SteeringState::kDrifting : SteeringState::kNeedsYou;
}

SessionSteering analyze(std::span<const turns::DerivedTurn> turns) {
  SessionSteering out;
  if (auto s = detectors::detect_vague_opener(turns)) out.signals.push_back(std::move(*s));
  append(out.signals, detectors::detect_prompt_duplication(turns));
  append(out.signals, detectors::detect_correction_spiral(turns));
  append(out.signals, detectors::detect_handed_off_decisions(turns));
  append(out.signals, detectors::files::detect_file_thrash(turns));
  append(out.signals, detectors::constraints::detect_repeated_constraint(turns));
  append(out.signals, detectors::errors::detect_error_dump(turns));
  append(out.signals, detectors::constraints::detect_constraint_missing_scaffold(turns));
  if (auto s = detectors::session_end::detect_scope_creep(turns)) out.signals.push_back(std::move(*s));
  std::ranges::stable_sort(out.signals, {}, &SteeringSignal::turn);
  if (auto s = detectors::session_end::detect_abandoned_session(turns)) out.recorded.push_back(std::move(*s));
  out.gates = gates::discover(turns);
  out.cadence = cadence_of(turns);
  out.state = state_of(out.cadence, out.signals);
  return out;
}

}  // namespace dadid::daemon::steering
