#pragma once

// The two human moves of a decision: merging a proposed one, and
// superseding a merged one by a successor, stamped with the clock.
//
// Failures are DaemonErrors whose payload is the whole message:
// PolicyRejected when the decision's status refuses the move, NotFound for
// an unknown id, InvalidInput for a reason refused before any write, and
// anything else a failure of ours, its step first.

#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::decisions {

struct MoveDeps {
  store::DecisionStore store;
  time::Clock clock;
};

struct SupersedeBody {
  protocol::Decision successor;
  std::string reason;
  friend bool operator==(const SupersedeBody&, const SupersedeBody&) = default;
};
DADID_JSON_RECORD(SupersedeBody);

// {"merged": decision} for the request's "id".
Result<WrittenJson> merge(const MoveDeps& deps, const net::server::Request& req);
// {"successor": ..., "superseded": the predecessor as stored after, or null}.
Result<WrittenJson> supersede(const MoveDeps& deps, const net::server::Request& req, SupersedeBody& body);

}  // namespace dadid::daemon::decisions
