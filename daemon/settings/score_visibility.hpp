#pragma once

#include <string_view>

#include "dadid_json/record.hpp"

namespace dadid::daemon {

// What of the helm score may leave the machine: nothing, or only the
// direction it moves in.
enum class ScoreVisibility { Private, Direction };
constexpr auto json_enum(ScoreVisibility) { return json::enum_spec("ScoreVisibility", "private", "direction"); }

namespace score_visibility {

// "private" / "direction".
std::string_view text(ScoreVisibility v);

// White space trimmed and ASCII letters lower-cased; "direction" or "full"
// is direction, anything else (the empty text included) private. Never
// fails and never warns.
ScoreVisibility parse_str(std::string_view stored);

}  // namespace score_visibility

}  // namespace dadid::daemon
