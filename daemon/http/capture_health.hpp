#pragma once

// GET /capture/health: per coding agent, whether capture receives anything.
// A fixed list of agents is reported so that a silent one still shows up.

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::capture_health {

using net::server::Request;
using net::server::Response;

inline constexpr std::array<protocol::AgentKind, 3> kReportedAgents{
    protocol::AgentKind::kClaudeCode, protocol::AgentKind::kCodex, protocol::AgentKind::kOpencode};

// One object per reported agent, from the first health row of that agent;
// an agent without a row has zero sessions and nulls.
nlohmann::json agent_health_json(const std::array<protocol::AgentKind, 3>& agents,
                                 const std::vector<store::AgentCaptureHealth>& health);

Answer capture_health(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::capture_health
