#pragma once

// The three authentication layers of the HTTP API. Each compares the
// presented bearer token with the tokens of the state and either lets the
// request pass (nullopt) or gives the bare refusal to send: no body, no
// challenge header, no hint of which check failed. They never read the
// body, never log a refusal and never touch the ledger.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::auth {

using net::server::Request;
using net::server::Response;

// The token of the first Authorization header: only when every byte of the
// value is visible ASCII or a tab and it starts with exactly "Bearer ";
// everything after those 7 bytes, untrimmed (possibly empty).
std::optional<std::string_view> presented_token(const Request& req);

// Same length, then every byte compared without stopping early, so the time
// does not tell where the first difference lies. False when nothing is stored.
bool token_matches(std::string_view presented, const std::optional<std::string>& stored);

std::optional<Response> require_bearer(const AppState& state, const Request& req);
std::optional<Response> require_ingest(const AppState& state, const Request& req);
// 503 while no control token is configured, whatever is presented.
std::optional<Response> require_control_token(const AppState& state, const Request& req);

}  // namespace dadid::daemon::http::auth
