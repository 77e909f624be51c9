#pragma once

// GET /sessions (the newest 100 sessions) and DELETE /sessions/:session_id
// (everything kept about one session, recorded on the audit chain before and
// after).

#include <expected>
#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

// What a session deletion works on, all taken from the application state.
struct DeletionStores {
  std::shared_ptr<memory::MemoryProvider> memory;
  store::LedgerPool audit;
  store::AgentSessionStore sessions;
  store::ArtifactStore artifacts;
  store::DraftStore drafts;
  store::LedgerPool cascade;
};

// The internal error of the first missing component, tested in a fixed order.
std::expected<DeletionStores, ApiError> deletion_stores(const AppState& state);

Answer list_sessions(const AppState& state, Request& req);
Answer delete_session(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::handlers
