#pragma once

#include <string_view>

namespace dadid::daemon::nudge_settings {

// Reads a stored "nudge.enabled" text: white space trimmed, then exactly
// "true" or "false". Anything else turns nudges off and logs a warning with
// the trimmed text, so a hand-edited or foreign value never enables them.
bool parse_stored_fail_safe(std::string_view stored);

}  // namespace dadid::daemon::nudge_settings
