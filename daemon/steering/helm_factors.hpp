#pragma once

// The five-factor helm analysis of one local day: each session's events are
// counted into FactorSignals, the day's sessions are merged, and the merged
// counters are scored on direction, delegation, communication, vigilance and
// recovery, read for the kind of work, and folded into a day score in the
// helm day's bands.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/steering/helm_day.hpp"

namespace dadid::daemon::helm_factors {

struct FactorSignals {
  std::uint64_t prompts = 0;
  std::uint64_t steering_prompts = 0;
  std::uint64_t reacting_prompts = 0;
  std::uint64_t handoff_prompts = 0;
  std::uint64_t check_ins = 0;
  std::uint64_t agent_actions = 0;
  std::uint64_t longest_unchecked_run = 0;
  std::uint64_t specific_prompts = 0;
  std::uint64_t early_constraints = 0;
  std::uint64_t ambiguous_prompts = 0;
  std::uint64_t accepts = 0;
  std::uint64_t inspected_accepts = 0;
  std::uint64_t rubber_stamped_accepts = 0;
  std::uint64_t consequential_accepts = 0;
  std::uint64_t inspected_consequential_accepts = 0;
  std::uint64_t reads = 0;
  std::uint64_t edits = 0;
  std::uint64_t corrections = 0;
  std::uint64_t resolved_corrections = 0;
  std::uint64_t repeated_corrections = 0;
  std::uint64_t failures = 0;
  std::uint64_t resolved_failures = 0;
  std::uint64_t abandoned_failures = 0;
  std::uint64_t passes = 0;

  // Adds `other` in (saturating); the longest run takes the larger.
  static void merge(FactorSignals& into, const FactorSignals& other);
  friend bool operator==(const FactorSignals&, const FactorSignals&) = default;
};

// An event whose observedAt does not read as RFC 3339.
struct SignalError {
  std::string event_id;
  std::string observed_at;
  // "event {} carries an unparseable observedAt '{}'"
  std::string message() const;
  friend bool operator==(const SignalError&, const SignalError&) = default;
};

enum class Factor { kDirection, kDelegation, kCommunication, kVigilance, kRecovery };
constexpr auto json_enum(Factor) {
  return json::enum_spec("Factor", "direction", "delegation", "communication", "vigilance", "recovery");
}

struct FactorEvidence {
  std::string kind;
  std::uint64_t count = 0;
  std::string detail;
  friend bool operator==(const FactorEvidence&, const FactorEvidence&) = default;
};
DADID_JSON_RECORD(FactorEvidence);

struct FactorScore {
  Factor factor = Factor::kDirection;
  // 0 to 100; absent (written as null) when not observed.
  std::optional<std::uint8_t> score;
  bool observed = false;
  std::vector<FactorEvidence> evidence;
  friend bool operator==(const FactorScore&, const FactorScore&) = default;
};
DADID_JSON_RECORD(FactorScore);

enum class TaskType { kDebugging, kBuilding, kReviewing, kUnclear };
constexpr auto json_enum(TaskType) {
  return json::enum_spec("TaskType", "debugging", "building", "reviewing", "unclear");
}

struct TaskReading {
  TaskType task_type = TaskType::kUnclear;
  // False only for unclear.
  bool observed = false;
  // Always "failures" and "reads_and_edits".
  std::vector<FactorEvidence> evidence;
  friend bool operator==(const TaskReading&, const TaskReading&) = default;
};
DADID_JSON_RECORD(TaskReading);

struct Scored {
  TaskReading task;
  std::vector<FactorScore> factors;
  std::uint16_t score = 0;
  helm_day::Band band = helm_day::Band::kRed;
  std::uint16_t uncertainty_pts = 0;
  bool deterministic_only = true;
  bool rubber_stamp_capped = false;
  friend bool operator==(const Scored&, const Scored&) = default;
};
DADID_JSON_RECORD(Scored);

struct NotEnoughEvidence {
  std::vector<FactorScore> factors;
  std::uint64_t observed = 0;
  std::uint64_t needed = 2;
  friend bool operator==(const NotEnoughEvidence&, const NotEnoughEvidence&) = default;
};
DADID_JSON_RECORD(NotEnoughEvidence);

using FiveFactorDay = std::variant<Scored, NotEnoughEvidence>;

// The direction of a day's score that may leave the machine.
enum class ShareableHelm { kRising, kFalling, kSteady, kUnknown };
constexpr auto json_enum(ShareableHelm) {
  return json::enum_spec("ShareableHelm", "rising", "falling", "steady", "unknown");
}
// Its JSON form: {"direction": ...}.
struct Shareable {
  ShareableHelm direction = ShareableHelm::kUnknown;
  friend bool operator==(const Shareable&, const Shareable&) = default;
};
DADID_JSON_RECORD(Shareable);

namespace signals {
std::expected<FactorSignals, SignalError> signals_from_events(std::span<const protocol::AgentSessionEvent> events);

// The same walk one event at a time, for events read as a stream: it keeps
// copies of what it compares later (the last prompt, the paths read, the
// corrections seen), not the events.
class SignalWalk {
 public:
  // Takes in the next event; an unparseable observedAt ends the walk.
  std::expected<void, SignalError> take(const protocol::AgentSessionEvent& e);
  // The signals of the events taken so far.
  FactorSignals signals() const;

 private:
  void check_in();
  void agent_action();
  void outcome(bool failed);

  FactorSignals s_;
  std::optional<std::string> previous_prompt_;
  std::uint64_t run_ = 0;
  bool latest_failed_ = false;
  bool correction_waiting_ = false;
  std::uint64_t streak_ = 0;
  std::set<std::string, std::less<>> read_paths_;
  std::map<std::string, std::uint64_t> corrections_seen_;
};
// Words split on Unicode white space, ASCII-lower-cased, single spaces.
std::string normalise(std::string_view text);
}  // namespace signals

// The text tests of the walk; ASCII lower-casing, byte comparisons.
namespace thresholds {
bool is_ambiguous(std::string_view text);
bool is_edit_summary(std::string_view text);
bool states_a_constraint(std::string_view text);
bool names_something_concrete(std::string_view text);
}  // namespace thresholds

namespace factors {
// The five scores in Factor order.
std::vector<FactorScore> score_factors(const FactorSignals& signals);
}  // namespace factors

namespace task_type {
TaskReading classify(const FactorSignals& signals);
}  // namespace task_type

// `judge` is on a 0 to 100 scale.
FiveFactorDay five_factor_day(const FactorSignals& signals, std::optional<double> judge);

// Along a sequence of days (a score or none), each day's direction against
// the last earlier day with a score: 26 or more up is rising, 26 or more down
// falling, else steady; the first scored day and unscored days are unknown.
std::vector<ShareableHelm> shareable_directions(std::span<const std::optional<std::uint16_t>> scores);

}  // namespace dadid::daemon::helm_factors
