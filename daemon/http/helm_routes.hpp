#pragma once

// GET /helm/days and GET /helm/calibration (steering/helm): the days'
// query, and the keys their answers are kept under between writes to the
// ledger, each the key of everything else its answer follows from.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/state.hpp"
#include "daemon/steering/helm.hpp"

namespace dadid::daemon::http::helm_routes {

using net::server::Request;

std::expected<helm::DaysQuery, std::string> read_days_query(std::string_view query);

// The keys, by the clock now; none where the window or the zone cannot be
// had (the answer is then read afresh).
std::optional<std::string> days_key(const AppState& state, const Request& req, const helm::DaysQuery& query);
std::optional<std::string> calibration_key(const AppState& state, const Request& req);

}  // namespace dadid::daemon::http::helm_routes
