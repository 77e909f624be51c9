#pragma once

// GET /authorship/hosts: captured task prompts per coding agent and
// authorship class, with the time of each agent's latest prompt.

#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::prompt_hosts_route {

using net::server::Request;

Answer prompt_hosts(const AppState& state, Request& req);
// The key its answer is kept under: the counts follow from the ledger alone.
std::optional<std::string> hosts_key(const AppState& state, const Request& req);

}  // namespace dadid::daemon::http::prompt_hosts_route
