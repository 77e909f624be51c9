#pragma once

// GET /authorship/trend: captured task prompts per calendar month (UTC) and
// authorship class, the newest `window` months that have prompts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/authorship_store.hpp"

namespace dadid::daemon::http::authorship_trend_route {

using net::server::Request;

inline constexpr std::uint32_t kDefaultWindow = 6;
inline constexpr std::uint32_t kMaxWindow = 24;

struct TrendQuery {
  std::optional<std::uint32_t> window;
};

std::expected<TrendQuery, std::string> read_query(std::string_view query);

// The window asked for, 6 when absent, brought within 1 to 24.
std::int64_t effective_window(const TrendQuery& query);

// The five class counts with "total", keys sorted; shared with the hosts route.
nlohmann::json counts_object(const store::AuthorshipCounts& counts);

Answer authorship_trend(const AppState& state, Request& req, const TrendQuery& query);

}  // namespace dadid::daemon::http::authorship_trend_route
