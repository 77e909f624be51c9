#pragma once

// The memory drafts waiting for review, oldest first (creation time, then
// id): {"drafts":[...]}. A stored draft that does not decode is left out
// (the store warns of it). Written straight out, each draft with its keys
// in byte order as the generic writer writes its record. Failures are
// DaemonErrors whose payload is the whole message.

#include <string>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::draft_review {

struct ListDeps {
  store::LedgerPool ledger;
};

// The draft's object written to `out`, byte for byte as the generic writer
// writes `protocol::to_value(draft)`.
void append_draft(std::string& out, const protocol::SessionMemoryDraft& draft);

Result<WrittenJson> list_unreviewed(const ListDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::draft_review
