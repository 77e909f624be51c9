#include "dadid_protocol/merge_guard.hpp"

namespace dadid::protocol {

std::string_view merge_guard_mode_token(MergeGuardMode mode) {
  switch (mode) {
    case MergeGuardMode::Off: return "off";
    case MergeGuardMode::Advisory: return "advisory";
    case MergeGuardMode::Block: return "block";
  }
  return "off";
}

std::optional<MergeGuardMode> merge_guard_mode_from_token(std::string_view token) {
  if (token == "off") return MergeGuardMode::Off;
  if (token == "advisory") return MergeGuardMode::Advisory;
  if (token == "block") return MergeGuardMode::Block;
  return std::nullopt;
}

std::string_view merge_guard_mode_name(MergeGuardMode mode) {
  switch (mode) {
    case MergeGuardMode::Off: return "Off";
    case MergeGuardMode::Advisory: return "Advisory";
    case MergeGuardMode::Block: return "Block";
  }
  return "Off";
}

nlohmann::json to_value(MergeGuardMode mode) { return std::string(merge_guard_mode_token(mode)); }

}  // namespace dadid::protocol
