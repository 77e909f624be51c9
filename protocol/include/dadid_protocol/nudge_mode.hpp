#pragma once

#include <optional>
#include <string_view>

namespace dadid::protocol {

// How much guidance a listing shows.
enum class NudgeMode { kVerbose, kBalanced, kQuiet };

// "verbose"/"high", "balanced"/"medium", "quiet"/"low", with A-Z lowered and
// nothing trimmed; anything else (the empty text included) is nothing.
std::optional<NudgeMode> nudge_mode_from_wire(std::string_view text);

}  // namespace dadid::protocol
