#pragma once

// GET /capture/recent-prompts (daemon/authorship/recent_prompts.hpp). A
// failed read is 500, its message as plain text.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/authorship/recent_prompts.hpp"

namespace dadid::daemon::http::recent_prompts_route {

// "limit", an unsigned 32-bit number, once; other keys are ignored.
std::expected<recent_prompts::Query, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::recent_prompts_route
