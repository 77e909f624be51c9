#pragma once

// The memory drafts waiting for review, oldest first (creation time, then
// id): {"drafts":[...]}. A stored draft that does not decode is left out
// (the store warns of it). Failures are DaemonErrors whose payload is the
// whole message.

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::draft_review {

struct ListDeps {
  store::LedgerPool ledger;
};

Result<WrittenJson> list_unreviewed(const ListDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::draft_review
