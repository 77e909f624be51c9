#pragma once

// GET /helm/days and GET /helm/calibration: the helm's reads (steering/helm)
// kept between writes to the ledger, each under the key of everything else
// its answer follows from.

#include <expected>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/steering/helm.hpp"

namespace dadid::daemon::http::helm_routes {

using net::server::Request;

std::expected<helm::DaysQuery, std::string> read_days_query(std::string_view query);

Answer get_days(const AppState& state, Request& req, const helm::DaysQuery& query);
Answer get_calibration(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::helm_routes
