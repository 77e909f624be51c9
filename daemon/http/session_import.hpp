#pragma once

// POST /import/session: one whole, finished agent session with its events in
// a single request, stored and drafted at once. The shared body also serves
// the capture backfill.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

struct ImportSessionRequest {
  protocol::AgentSession session;
  std::vector<protocol::AgentSessionEvent> events;
  friend bool operator==(const ImportSessionRequest&, const ImportSessionRequest&) = default;
};
DADID_JSON_RECORD(ImportSessionRequest);

// Stores the session as given, its new events in order, drafts it when it has
// no draft yet, and returns its draft. No transaction: a failure leaves what
// was stored so far, and a repeat completes it.
Result<protocol::SessionMemoryDraft> import_session_inner(const AppState& state,
                                                          const protocol::AgentSession& session,
                                                          const std::vector<protocol::AgentSessionEvent>& events);

Answer import_session(const AppState& state, Request& req, ImportSessionRequest& request);

}  // namespace dadid::daemon::http::handlers
