#pragma once

// The deterministic test that runs before any scoring call: a session with no
// prompt the developer wrote, or whose every such prompt is too short or a
// pasted log, cannot be judged, so no model is asked.

#include <optional>
#include <span>
#include <string_view>

#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::prefilter {

enum class SessionSkip { kAllMachineInjected, kNoJudgeableSteering };
enum class TurnSkip { kTooShort, kLongPaste };

// "all_machine_injected" / "no_judgeable_steering": the job's skip reason.
std::string_view wire_name(SessionSkip skip);

// Below this many bytes a prompt is never a paste.
inline constexpr std::size_t kPasteBytes = 6144;
// A long prompt on at least this many lines is a paste.
inline constexpr std::size_t kPasteLines = 40;

// Nothing when the prompt is kept.
std::optional<TurnSkip> turn_skip(std::string_view text);
// Nothing when the session is kept (go on and judge).
std::optional<SessionSkip> session_skip(std::span<const turns::DerivedTurn> turns);

}  // namespace dadid::daemon::prefilter
