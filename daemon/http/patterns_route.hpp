#pragma once

// The instructions the developer keeps repeating to their agents, and the
// codified-rules block of the agent's harness file: listing its rules,
// adding one (accepting its codify proposal), removing one, and dismissing a
// proposal. Errors are the JSON text {"error": message}.

#include <cstdint>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::patterns_route {

using net::server::Request;

// Sessions the repeated-instruction list reads, newest first.
inline constexpr std::int64_t kRepeatedSessions = 40;

struct CodifyBody {
  std::string rule;
};
DADID_JSON_RECORD(CodifyBody);

Answer repeated(const AppState& state, Request& req);
Answer codified(const AppState& state, Request& req);
Answer codify(const AppState& state, Request& req, CodifyBody& body);
Answer dismiss(const AppState& state, Request& req, CodifyBody& body);
Answer uncodify(const AppState& state, Request& req, CodifyBody& body);

}  // namespace dadid::daemon::http::patterns_route
