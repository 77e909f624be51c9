#pragma once

// What the share route needs of the connected workspace: its id, the
// control-plane client shared with the uploader, and the ledger stores the
// share flow reads and writes. It exists only with a `[workspace]` section.

#include <memory>
#include <string>

#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/sync/client.hpp"

namespace dadid::daemon::sharing {

struct SharingState {
  std::string workspace_id;
  std::shared_ptr<const sync::SyncClient> client;
  store::LedgerPool pool;
  store::DraftStore drafts;
  store::SharedMemoryStore shared;
  store::ShareApprovalStore approvals;

  static SharingState on(std::string workspace_id, std::shared_ptr<const sync::SyncClient> client,
                         const store::LedgerPool& pool) {
    return SharingState{std::move(workspace_id), std::move(client), pool, store::DraftStore(pool),
                        store::SharedMemoryStore(pool), store::ShareApprovalStore(pool)};
  }
};

}  // namespace dadid::daemon::sharing
