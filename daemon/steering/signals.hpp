#pragma once

// One steering finding: a short sentence of advice tied to one turn.

#include <cstdint>
#include <string>

#include "dadid_json/record.hpp"

namespace dadid::daemon::steering {

enum class SignalKind {
  kVagueOpener,
  kPromptDuplication,
  kCorrectionSpiral,
  kHandedOffDecision,
  kFileThrash,
  kRepeatedConstraint,
  kErrorDump,
  kAbandonedSession,
  kScopeCreep,
  kConstraintMissingScaffold,
};
constexpr auto json_enum(SignalKind) {
  return json::enum_spec("SignalKind", "vague_opener", "prompt_duplication", "correction_spiral",
                         "handed_off_decision", "file_thrash", "repeated_constraint", "error_dump",
                         "abandoned_session", "scope_creep", "constraint_missing_scaffold");
}

// Attention signals drive the steering state.
enum class Severity { kAdvisory, kAttention };
constexpr auto json_enum(Severity) { return json::enum_spec("Severity", "advisory", "attention"); }

struct SteeringSignal {
  SignalKind kind = SignalKind::kVagueOpener;
  Severity severity = Severity::kAdvisory;
  // The seq of the turn the finding points at.
  std::int64_t turn = 0;
  std::string detail;
  friend bool operator==(const SteeringSignal&, const SteeringSignal&) = default;
};
DADID_JSON_RECORD(SteeringSignal);

}  // namespace dadid::daemon::steering
