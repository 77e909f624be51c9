/*
 * Turns a session's turns into findings, review gates, cadence and a state in a single pass.
 * SessionFold::add hands each turn to the folds held in State, and finish collects what they
 * gathered, sorts the signals and derives the state last. analyze() runs that fold over a span,
 * while a caller that streams events can copy a fold midway and finish the copy. A fold is spent
 * once finished, since finish moves findings out of it.
 */
#include "daemon/steering/steering.hpp"

#include <algorithm>

#include "daemon/model/scoring.hpp"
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

// `cadence_of` one turn at a time.
class CadenceFold {
 public:
  // A "user" turn resets the run and any other role extends it: user, other, other, user, other
  // gives 2 human turns, 3 agent actions, 1.5 per check-in and a longest run of 2.
  void add(const turns::DerivedTurn& t) {
    ++turns_;
    if (t.role == "user") {
      ++c_.human_turns;
      run_ = 0;
    } else {
      ++run_;
      c_.longest_unattended_run = std::max(c_.longest_unattended_run, run_);
    }
  }
  Cadence finish() const {
    Cadence c = c_;
    c.agent_actions = turns_ - c.human_turns;
    c.actions_per_check_in =
        c.human_turns == 0 ? 0.0 : static_cast<double>(c.agent_actions) / static_cast<double>(c.human_turns);
    return c;
  }

 private:
  Cadence c_;
  std::uint64_t turns_ = 0;
  std::uint64_t run_ = 0;
};

}  // namespace

DADID_JSON_RECORD_IMPL(SteeringSignal, kSteeringSignal)
DADID_JSON_RECORD_IMPL(Cadence, kCadence)
DADID_JSON_RECORD_IMPL(SessionSteering, kSessionSteering)

Cadence cadence_of(std::span<const turns::DerivedTurn> turns) {
  CadenceFold fold;
  for (const auto& t : turns) fold.add(t);
  return fold.finish();
}

SteeringState state_of(const Cadence& cadence, std::span<const SteeringSignal> signals) {
  // Tested before the signals, so a session without a user turn stays unknown even where attention
  // signals were found.
  if (cadence.human_turns == 0) return SteeringState::kUnknown;
  const auto attention =
      std::ranges::count(signals, Severity::kAttention, &SteeringSignal::severity);
  if (attention == 0) return SteeringState::kSteady;
  return attention == 1 ? SteeringState::kDrifting : SteeringState::kNeedsYou;
}

// The copy operations of SessionFold rely on the implicit copy of this struct, so a member added
// here must be copyable and must not share changing data with its copy.
struct SessionFold::State {
  model::scoring::PromptTurnClassifier classifier;
  detectors::folds::VagueOpener vague_opener;
  detectors::folds::PromptDuplication duplication;
  detectors::folds::CorrectionSpiral spiral;
  detectors::folds::HandedOffDecisions handed_off;
  detectors::folds::FileThrash file_thrash;
  detectors::folds::Constraints constraints;
  detectors::folds::ErrorDump error_dump;
  detectors::folds::ScopeCreep scope_creep;
  detectors::folds::AbandonedSession abandoned;
  gates::Discovery gates;
  HeldIndex held;
  CadenceFold cadence;
};

SessionFold::SessionFold() : state_(std::make_unique<State>()) {}
SessionFold::~SessionFold() = default;
// A moved-from fold has a null state_, so it may be assigned to or destroyed, but not copied,
// added to or finished.
SessionFold::SessionFold(SessionFold&&) noexcept = default;
SessionFold& SessionFold::operator=(SessionFold&&) noexcept = default;
SessionFold::SessionFold(const SessionFold& other) : state_(std::make_unique<State>(*other.state_)) {}
SessionFold& SessionFold::operator=(const SessionFold& other) {
  // The new State is built before the old one is released, so a copy that throws leaves this fold
  // as it was.
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}

std::optional<protocol::Authorship> SessionFold::add(const turns::DerivedTurn& turn) {
  auto& s = *state_;
  const auto authorship = s.classifier.classify(turn);
  // False for a turn without an authorship as well as for a prompt credited to another author,
  // such as kLoop.
  const bool human = authorship == protocol::Authorship::kHuman;
  // Worked out once and shared by the folds that read them.
  const auto turn_gates = gates::executed_gates(turn);
  s.vague_opener.add(turn, human);
  s.duplication.add(turn);
  s.spiral.add(turn);
  s.handed_off.add(turn);
  s.file_thrash.add(turn);
  s.scope_creep.add(turn);
  // Constraints and error dumps take in human prompts only, whereas scope_creep gets such a turn
  // twice, first through add and then here.
  if (human) {
    s.constraints.add_prompt(turn);
    s.error_dump.add_prompt(turn);
    s.scope_creep.add_prompt(turn);
  }
  s.abandoned.add(turn);
  s.gates.add(turn, turn_gates);
  s.held.add(turn, turn_gates);
  s.cadence.add(turn);
  return authorship;
}

SessionSteering SessionFold::finish(const std::function<bool(std::size_t, std::string_view)>& same) && {
  auto& s = *state_;
  // No turns follow, so the index is sealed here, ahead of missing_scaffold, which is handed it
  // below.
  s.held.seal();
  SessionSteering out;
  if (auto v = s.vague_opener.finish(same)) out.signals.push_back(std::move(*v));
  append(out.signals, std::move(s.duplication.signals));
  append(out.signals, std::move(s.spiral.signals));
  append(out.signals, std::move(s.handed_off.signals));
  append(out.signals, std::move(s.file_thrash.signals));
  append(out.signals, std::move(s.constraints.repeated));
  append(out.signals, std::move(s.error_dump.signals));
  append(out.signals, s.constraints.missing_scaffold(s.held));
  if (auto c = s.scope_creep.finish()) out.signals.push_back(std::move(*c));
  // Stable, so findings on the same turn keep the order in which they were appended above;
  // reordering those appends changes the output.
  std::ranges::stable_sort(out.signals, {}, &SteeringSignal::turn);
  if (auto a = s.abandoned.finish()) out.recorded.push_back(std::move(*a));
  out.gates = std::move(s.gates).finish();
  out.cadence = s.cadence.finish();
  out.state = state_of(out.cadence, out.signals);
  return out;
}

SessionSteering analyze(std::span<const turns::DerivedTurn> turns) {
  SessionFold fold;
  for (const auto& t : turns) fold.add(t);
  // The span is folded from its first turn, so a position the fold asks about is also that turn's
  // index in the span.
  return std::move(fold).finish([&](std::size_t i, std::string_view opener) { return turns[i].summary == opener; });
}

}  // namespace dadid::daemon::steering
