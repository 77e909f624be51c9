#pragma once

// The decision gate's routes (daemon/decision_gate/gate.hpp): POST
// /decision-gate/evaluate, GET /decision-gate/status, POST
// /decision-gate/argue, and GET and PUT /settings/decision-gate. Every
// failure of these routes is the JSON text {"error": message} sent as plain
// text.

#include <expected>
#include <string>
#include <string_view>

#include "daemon/decision_gate/gate.hpp"

namespace dadid::daemon::http::decision_gate_route {

// The query of GET /decision-gate/status: `sessionId`, required once.
std::expected<decision_gate::StatusParams, std::string> read_status_params(std::string_view query);

}  // namespace dadid::daemon::http::decision_gate_route
