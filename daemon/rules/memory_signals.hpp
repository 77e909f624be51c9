#pragma once

// How strongly retrieved memory text speaks about a rule's topic.

#include <optional>
#include <span>
#include <string_view>

#include "dadid_protocol/confidence.hpp"

namespace dadid::daemon::rules {

// Weak terms (whole words, or multi-word phrases matched as written) and
// strong phrases (matched anywhere), both compared lower-cased.
struct MemorySignals {
  std::span<const std::string_view> terms;
  std::span<const std::string_view> phrases;
};

enum class SignalStrength { kNone, kWeak, kStrong };

// The confidence of a repository rule: whether its own condition holds,
// graded by the memory signal; none means no candidate.
std::optional<protocol::Confidence> signal_confidence(bool condition_holds, SignalStrength signal);

// Lower-cases the text once; tokenises it only when no phrase matched.
SignalStrength match_memory_signals(std::string_view text, const MemorySignals& signals);

}  // namespace dadid::daemon::rules
