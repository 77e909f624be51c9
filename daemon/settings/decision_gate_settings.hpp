#pragma once

#include <string_view>

#include "dadid_json/record.hpp"

namespace dadid::daemon::decision_gate_settings {

// How the decision gate acts; warn is the default and the fail-safe value.
enum class GateMode { Warn, Block };
constexpr auto json_enum(GateMode) { return json::enum_spec("GateMode", "warn", "block"); }

// "warn" / "block": the stored and the wire text.
std::string_view gate_mode_text(GateMode mode);

// Reads a stored "decision_gate.mode" text: white space trimmed, then exactly
// "warn" or "block". Anything else is warn, with a warning naming the trimmed
// text, so an unknown value never blocks.
GateMode parse_stored_fail_safe(std::string_view stored);

}  // namespace dadid::daemon::decision_gate_settings
