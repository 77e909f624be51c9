/*
 * Converts a merge guard mode to and from its wire token, and to a fixed name or a JSON string.
 */
#include "dadid_protocol/merge_guard.hpp"

namespace dadid::protocol {

std::string_view merge_guard_mode_token(MergeGuardMode mode) { return json::to_wire(mode); }

std::optional<MergeGuardMode> merge_guard_mode_from_token(std::string_view token) {
  return json::from_wire<MergeGuardMode>(token);
}

std::string_view merge_guard_mode_name(MergeGuardMode mode) {
  switch (mode) {
    case MergeGuardMode::Off: return "Off";
    case MergeGuardMode::Advisory: return "Advisory";
    case MergeGuardMode::Block: return "Block";
  }
  // Reached only by a value outside the three enumerators, for instance one cast from an integer.
  return "Off";
}

nlohmann::json to_value(MergeGuardMode mode) { return std::string(merge_guard_mode_token(mode)); }

}  // namespace dadid::protocol
