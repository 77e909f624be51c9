#pragma once

// POST /scoring/requeue (daemon/scoring/requeue.hpp). Errors are JSON text:
// an unknown scope 400, a failed step 500.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/scoring/requeue.hpp"

namespace dadid::daemon::http::requeue_route {

// `scope`, once; other keys are ignored.
std::expected<scoring_queue::RequeueQuery, std::string> read_query(std::string_view query);

}  // namespace dadid::daemon::http::requeue_route
