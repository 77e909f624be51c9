#pragma once

// The private reflection on how deliberately the ledger's decisions were
// made (protocol::reflect), over every decision in the ledger.
// Failures are DaemonErrors whose payload is the whole message.

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/deliberation.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/decision_store.hpp"

namespace dadid::daemon::decisions {

struct DeliberationDeps {
  store::DecisionStore store;
};

Result<WrittenJson> deliberation_score(const DeliberationDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::decisions
