/*
 * Stores a request body as an artifact of an existing session and answers with the reference the
 * store returns. The policy version is checked first, since that needs no ledger read, then the
 * session is looked up. Both come before the put, so a refused request stores nothing.
 */
#include "daemon/intake/artifact_intake.hpp"

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::intake {

std::string new_artifact_id() { return "art_" + new_hex_id(); }

Result<WrittenJson> ingest_artifact(const ArtifactDeps& deps, const net::server::Request& req,
                                    const ArtifactParams& params) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  if (!params.redaction_policy_version || params.redaction_policy_version->empty()) {
    return fail(DaemonError::invalid_input("redaction_policy_version is required"));
  }
  DADID_ASSIGN_OR_RETURN(const auto session, store::AgentSessionStore(deps.ledger).get_session(session_id));
  if (!session) return fail(DaemonError::not_found("session " + session_id));
  const std::string id = new_artifact_id();
  const std::string created_at = deps.clock();
  // The dereference relies on the policy check above. The retention class is fixed here, not taken
  // from the caller.
  DADID_ASSIGN_OR_RETURN(const auto stored,
                         deps.artifacts.put(id, session_id, created_at, protocol::RetentionClass::kRawShort,
                                            *params.redaction_policy_version, req.body));
  return WrittenJson{protocol::write_session_artifact_ref(stored)};
}

}  // namespace dadid::daemon::intake
