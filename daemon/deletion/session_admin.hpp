#pragma once

// The newest 100 sessions, and the deletion of everything kept about one
// session: the audit chain gets an intent row first and a completion row
// last, the memory back end's copy goes before the ledger's rows (and is not
// restored when they fail), and the ledger's rows go in one transaction.

#include <memory>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::deletion {

struct SessionListDeps {
  store::LedgerPool ledger;
};

struct SessionAdminDeps {
  std::shared_ptr<memory::MemoryProvider> memory;
  store::LedgerPool ledger;
  store::ArtifactStore artifacts;
  time::Clock clock;
};

// {"sessions":[...]}, newest first, each session's keys in byte order.
Result<WrittenJson> list_sessions(const SessionListDeps& deps, const net::server::Request& req);
// The outcome of deleting the session named by the `session_id` parameter.
Result<WrittenJson> delete_session(const SessionAdminDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::deletion
