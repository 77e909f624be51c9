#pragma once

// The steering detectors: pure functions of one session's derived turns,
// each yielding the findings of one kind. Detectors that judge the
// developer's own prompts read the authored human prompts of the scoring
// code; the others read every "user" turn, whoever wrote it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/held_index.hpp"
#include "daemon/steering/signals.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering::detectors {

using Turns = std::span<const turns::DerivedTurn>;

std::optional<SteeringSignal> detect_vague_opener(Turns turns);
std::vector<SteeringSignal> detect_prompt_duplication(Turns turns);
std::vector<SteeringSignal> detect_correction_spiral(Turns turns);
std::vector<SteeringSignal> detect_handed_off_decisions(Turns turns);

namespace files {
std::vector<SteeringSignal> detect_file_thrash(Turns turns);
}  // namespace files

namespace constraints {
std::vector<SteeringSignal> detect_repeated_constraint(Turns turns);
std::vector<SteeringSignal> detect_constraint_missing_scaffold(Turns turns);
// Fewer than two turns come after `seq`, or one of them ran a review gate or
// touched a test, spec, CI or rules path.
bool is_held_after(Turns turns, std::int64_t seq);
}  // namespace constraints

namespace errors {
std::vector<SteeringSignal> detect_error_dump(Turns turns);
// A prompt that is a pasted trace with almost no words of its own.
bool is_pasted_error(std::string_view text);
}  // namespace errors

namespace session_end {
std::optional<SteeringSignal> detect_scope_creep(Turns turns);
std::optional<SteeringSignal> detect_abandoned_session(Turns turns);
// The lower-cased, trimmed text starts with a marker or holds a space and a
// marker.
bool contains_marker(std::string_view text, std::span<const std::string_view> markers);
}  // namespace session_end

// The same detectors over what `analyze` works out once per session (the
// authored human prompts, their constraint clauses, each turn's gates),
// so that no text is lowered or split twice.
namespace prepared {

using HumanPrompts = std::span<const turns::DerivedTurn* const>;

struct PromptClauses {
  std::int64_t seq = 0;
  std::vector<text::ConstraintClause> clauses;
};

std::vector<const turns::DerivedTurn*> human_prompts(Turns turns);
std::vector<PromptClauses> clauses_of(HumanPrompts prompts);

std::optional<SteeringSignal> vague_opener(Turns turns, HumanPrompts prompts);
std::vector<SteeringSignal> repeated_constraint(std::span<const PromptClauses> clauses);
std::vector<SteeringSignal> constraint_missing_scaffold(std::span<const PromptClauses> clauses, const HeldIndex& held);
std::vector<SteeringSignal> error_dump(HumanPrompts prompts);
std::optional<SteeringSignal> scope_creep(Turns turns, HumanPrompts prompts);

}  // namespace prepared

}  // namespace dadid::daemon::steering::detectors
