#pragma once

// Finding one JSON object in a small model's free text: the answer of the
// local model server's JSON-mode attempt, which may wrap the object in prose
// or a markdown fence.

#include <cstddef>
#include <optional>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/model/scoring.hpp"

namespace dadid::daemon::model::local_slm_json {

// The largest assistant text scores_from_content accepts.
inline constexpr std::size_t CONTENT_CAP = 65'536;

// From the first "{" through the last "}" inclusive, when the "{" comes first.
// Nothing else is looked at: braces inside strings are not special.
std::optional<std::string_view> extract_json_object(std::string_view text);

// The score set in an assistant text. Failures (kind Http):
// "{label} content exceeds 65536-byte cap: {length} bytes",
// "{label} returned no JSON object in content (and no tool call)",
// "{label} content is not a valid score set: {error}".
Result<scoring::ScoreToolInput> scores_from_content(std::string_view label, std::string_view content);

}  // namespace dadid::daemon::model::local_slm_json
