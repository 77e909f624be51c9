#pragma once

// GET /session-correlation (daemon/turns/session_correlation.hpp). A missing
// worktree is 400, a failed read 500, each its message as plain text.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/turns/session_correlation.hpp"

namespace dadid::daemon::http::session_correlation_route {

// The `worktree` key, once; other keys are ignored.
std::expected<session_correlation::Query, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::session_correlation_route
