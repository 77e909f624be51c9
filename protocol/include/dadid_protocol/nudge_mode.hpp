#pragma once

#include "dadid_protocol/confidence.hpp"

#include <optional>
#include <string_view>

namespace dadid::protocol {

// How much guidance a listing shows.
enum class NudgeMode { kVerbose, kBalanced, kQuiet };

// "verbose"/"high", "balanced"/"medium", "quiet"/"low", with A-Z lowered and
// nothing trimmed; anything else (the empty text included) is nothing.
std::optional<NudgeMode> nudge_mode_from_wire(std::string_view text);

// Whether a guidance listing in this mode shows a card of this confidence:
// verbose shows all, balanced medium and high, quiet only high.
bool nudge_mode_keeps(NudgeMode mode, Confidence confidence);

}  // namespace dadid::protocol
