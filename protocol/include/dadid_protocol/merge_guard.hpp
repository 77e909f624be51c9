#pragma once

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

}  // namespace dadid::protocol
