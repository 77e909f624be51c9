#pragma once

// Handoff openers: the one list of phrases with which a prompt hands the
// decision back to the agent. The nudge, the helm day score and the decision
// gate all rely on this exact list and on the canonical phrase it names.

#include <optional>
#include <string_view>

namespace dadid::daemon::helm_day {

// The handoff phrase the prompt opens with (after trimming, lower-casing and
// at most one acknowledgement prefix such as "ok "), or nothing. A plain
// prefix test: "proceeding" opens with "proceed".
std::optional<std::string_view> handoff_opener(std::string_view text);

}  // namespace dadid::daemon::helm_day
