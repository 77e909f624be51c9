#include "daemon/steering/steering.hpp"

#include <algorithm>

#include "daemon/steering/detectors.hpp"
#include "daemon/steering/held_index.hpp"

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
  namespace d = detectors;
  // Worked out once and shared by the detectors that read them.
  const auto human = d::prepared::human_prompts(turns);
  const auto clauses = d::prepared::clauses_of(human);
  std::vector<gates::TurnGates> turn_gates;
  turn_gates.reserve(turns.size());
  for (const auto& t : turns) turn_gates.push_back(gates::executed_gates(t));

  SessionSteering out;
  if (auto s = d::prepared::vague_opener(turns, human)) out.signals.push_back(std::move(*s));
  append(out.signals, d::detect_prompt_duplication(turns));
  append(out.signals, d::detect_correction_spiral(turns));
  append(out.signals, d::detect_handed_off_decisions(turns));
  append(out.signals, d::files::detect_file_thrash(turns));
  append(out.signals, d::prepared::repeated_constraint(clauses));
  append(out.signals, d::prepared::error_dump(human));
  append(out.signals, d::prepared::constraint_missing_scaffold(clauses, HeldIndex(turns, turn_gates)));
  if (auto s = d::prepared::scope_creep(turns, human)) out.signals.push_back(std::move(*s));
  std::ranges::stable_sort(out.signals, {}, &SteeringSignal::turn);
  if (auto s = d::session_end::detect_abandoned_session(turns)) out.recorded.push_back(std::move(*s));
  out.gates = gates::discover(turns, turn_gates);
  out.cadence = cadence_of(turns);
  out.state = state_of(out.cadence, out.signals);
  return out;
}

}  // namespace dadid::daemon::steering
