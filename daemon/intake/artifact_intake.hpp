#pragma once

// One raw artifact of a captured session, sealed into the artifact store;
// the answer is its pointer.

#include <optional>
#include <string>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::intake {

struct ArtifactDeps {
  store::LedgerPool ledger;
  store::ArtifactStore artifacts;
  time::Clock clock;
};

struct ArtifactParams {
  std::optional<std::string> redaction_policy_version;
};

// "art_" + 32 lowercase hex digits from the OS random source.
std::string new_artifact_id();

// The request body sealed for the session named by the `session_id`
// parameter. A missing or empty policy version is invalid input, an unknown
// session not found; the store's refusals (policy rejected, too large) and
// failures come as they came.
Result<WrittenJson> ingest_artifact(const ArtifactDeps& deps, const net::server::Request& req,
                                    const ArtifactParams& params);

}  // namespace dadid::daemon::intake
