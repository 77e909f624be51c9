#pragma once

// The helm days a request asks for: the window of its count by the clock,
// then the days of that window (helm.hpp).

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/steering/helm.hpp"

namespace dadid::daemon::helm {

Result<HelmDays> days_asked(const Deps& deps, const net::server::Request& req, const DaysQuery& query);

}  // namespace dadid::daemon::helm
