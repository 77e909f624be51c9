#pragma once

// POST /scoring/requeue: puts the newest sessions back into the scoring
// queue, by default only those without a helm judgment, with scope=all every
// one that has events. Each enqueue is its own statement, so what was queued
// before a failure stays queued. Errors are JSON text (error_answers.hpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::requeue {

using net::server::Request;

// Sessions looked at per request, newest first.
inline constexpr std::int64_t kSessionWindow = 500;

struct RequeueQuery {
  std::optional<std::string> scope;
};

// `scope` given twice is refused by the frame.
std::expected<RequeueQuery, std::string> read_query(std::string_view query);

Answer requeue(const AppState& state, Request& req, const RequeueQuery& query);

}  // namespace dadid::daemon::http::requeue
