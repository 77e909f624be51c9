#pragma once

// GET /standup: the decision ledger for a short stand-up: decisions merged
// in the last seven days, decisions still proposed, and the low-confidence
// proposals among them. A failure is the bare message as plain text.

#include <expected>
#include <string_view>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::standup {

using net::server::Request;

// How far back a merged decision counts as recently shared.
inline constexpr std::int64_t kRecentWindowSecs = 604'800;

// The decisions, in order, resolved at or after `now` minus seven days, or
// not resolved at all; 500 for a resolution time that does not parse.
std::expected<std::vector<protocol::Decision>, ErrorAnswer> filter_recently_shared(
    const std::vector<protocol::Decision>& decisions, std::string_view now);

Answer standup(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::standup
