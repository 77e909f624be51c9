#pragma once

// The private reflection on how deliberately the ledger's decisions were
// made (protocol::reflect), over every decision in the ledger.
//
// Written straight out with keys in byte order, as the generic writer
// writes protocol::to_value of the report: {"decisions","enoughHistory",
// "factors","note"?,"perSession","reflections","score","sessions"}.
// Failures are DaemonErrors whose payload is the whole message.

#include <string>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/deliberation.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/decision_store.hpp"

namespace dadid::daemon::decisions {

struct DeliberationDeps {
  store::DecisionStore store;
};

// The report's object written to `out`, byte for byte as the generic writer
// writes `protocol::to_value(report)`.
void append_deliberation(std::string& out, const protocol::DeliberationReport& report);

Result<WrittenJson> deliberation_score(const DeliberationDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::decisions
