#pragma once

// The query of GET /guidance/recent, whose read lives in daemon/guidance/.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/guidance/guidance.hpp"

namespace dadid::daemon::http::handlers {

// The query of the recent list: `limit` and `mode`, each once.
std::expected<::dadid::daemon::guidance::RecentQuery, std::string> read_recent_params(std::string_view query);

}  // namespace dadid::daemon::http::handlers
