#pragma once

// The review-before-merge guard's routes (daemon/merge_guard/): the mode
// setting (read by any bearer client, changed only with the control token),
// the evaluation the agent's merge hook asks before it merges, the
// developer's review-complete marker and bypass (control token), the hook's
// heartbeat and the desktop app's activity view. A refusal of the caller's
// input is 400 "bad request: {message}" (the activity limit: its bare
// message); every store, pipeline and transaction failure is 500
// "internal: {daemon error}".

#include <expected>
#include <string>
#include <string_view>

#include "daemon/merge_guard/merge_guard.hpp"

namespace dadid::daemon::http::merge_guard_route {

// GET /guard/activity: "limit" as text, once; other keys are ignored.
std::expected<merge_guard::ActivityParams, std::string> read_activity_params(std::string_view query);

}  // namespace dadid::daemon::http::merge_guard_route
