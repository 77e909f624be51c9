#pragma once

// The guidance loop for clients: GET /guidance/recent and
// GET /guidance/:event_id bind the reads of daemon/guidance/; POST /feedback
// records the developer's verdict on one card together with its audit row.

#include <expected>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/feedback.hpp"
#include "daemon/guidance/guidance.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// The query of the recent list: `limit` and `mode`, each once.
std::expected<::dadid::daemon::guidance::RecentQuery, std::string> read_recent_params(std::string_view query);

// The feedback row and its audit row in one transaction; the feedback back.
Answer record_feedback(const AppState& state, Request& req, protocol::Feedback& feedback);

}  // namespace dadid::daemon::http::handlers
