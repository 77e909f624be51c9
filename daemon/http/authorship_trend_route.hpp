#pragma once

// The query of GET /authorship/trend (daemon/authorship/trend.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "daemon/authorship/trend.hpp"

namespace dadid::daemon::http::authorship_trend_route {

// "window": a count of months; absent, the default.
std::expected<authorship::TrendQuery, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::authorship_trend_route
