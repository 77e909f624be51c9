#pragma once

// The query string of GET /recap.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/memory/ask_recap.hpp"

namespace dadid::daemon::http::handlers {

// "scope" as text, once.
std::expected<memory::RecapParams, std::string> read_recap_params(std::string_view query);

}  // namespace dadid::daemon::http::handlers
