#include "dadid_protocol/merge_guard.hpp"

namespace dadid::protocol {

std::string_view merge_guard_mode_token(MergeGuardMode mode) { return json::to_wire(mode); }

std::optional<MergeGuardMode> merge_guard_mode_from_token(std::string_view token) {
  return json::from_wire<MergeGuardMode>(token);
}

std::string_view merge_guard_mode_name(MergeGuardMode mode) { return json::display_form(mode); }

nlohmann::json to_value(MergeGuardMode mode) { return std::string(merge_guard_mode_token(mode)); }

}  // namespace dadid::protocol
