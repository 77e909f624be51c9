#pragma once

#include "dadid_json/record.hpp"

#include <optional>
#include <string_view>

namespace dadid::protocol {

// How strictly the review-before-merge guard acts on a merge.
enum class MergeGuardMode { Off, Advisory, Block };

// The one text form: "off", "advisory", "block" (JSON, app setting, config).
std::string_view merge_guard_mode_token(MergeGuardMode mode);

// Exact, case-sensitive match of a token; anything else is absent.
std::optional<MergeGuardMode> merge_guard_mode_from_token(std::string_view token);

// The name used in logs and diagnostics: "Off", "Advisory", "Block".
std::string_view merge_guard_mode_name(MergeGuardMode mode);

// JSON: the token as a string, read exactly (so a mode can be a field of a
// request body record and fails there with its path).
constexpr auto json_enum(MergeGuardMode) {
  return json::enum_spec("MergeGuardMode", "off", "advisory", "block").with_display("Off", "Advisory", "Block");
}

// The token as a JSON string value, for response documents.
nlohmann::json to_value(MergeGuardMode mode);

}  // namespace dadid::protocol
