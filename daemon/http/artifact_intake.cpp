#include "daemon/http/artifact_intake.hpp"

#include "daemon/base/ids.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

namespace {

ApiError map_store_error(const DaemonError& e) {
  switch (e.kind()) {
    case DaemonError::Kind::PolicyRejected:
      return ApiError::conflict(e.payload());
    case DaemonError::Kind::ArtifactTooLarge:
      return ApiError::payload_too_large(e.payload());
    default:
      return ApiError::internal(e.display());
  }
}

}  // namespace

std::expected<ArtifactParams, std::string> read_artifact_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto value, query_form::find_value(query, "redaction_policy_version"));
  return ArtifactParams{.redaction_policy_version = std::move(value)};
}

std::string new_artifact_id() { return "art_" + new_hex_id(); }

std::expected<protocol::SessionArtifactRef, ApiError> ingest_artifact_inner(const AppState& state,
                                                                            std::string_view session_id,
                                                                            const ArtifactParams& params,
                                                                            std::string_view body) {
  if (!params.redaction_policy_version || params.redaction_policy_version->empty())
    return std::unexpected(ApiError::bad_request("redaction_policy_version is required"));
  auto session = store::AgentSessionStore(state.ledger).get_session(session_id);
  if (!session) return std::unexpected(ApiError::internal(session.error().display()));
  if (!*session) return std::unexpected(ApiError::not_found());
  if (!state.artifacts) return std::unexpected(ApiError::internal("artifact store unavailable"));
  const std::string id = new_artifact_id();
  const std::string created_at = time::now_rfc3339_millis();
  auto stored = state.artifacts->put(id, session_id, created_at, protocol::RetentionClass::kRawShort,
                                     *params.redaction_policy_version, body);
  if (!stored) return std::unexpected(map_store_error(stored.error()));
  return std::move(*stored);
}

Answer ingest_artifact(const AppState& state, Request& req, const ArtifactParams& params) {
  const std::string session_id = req.param("session_id") ? *req.param("session_id") : std::string();
  auto stored = ingest_artifact_inner(state, session_id, params, req.body);
  if (!stored) return std::unexpected(ErrorAnswer::json(std::move(stored.error())));
  return Response::json(200, protocol::write_session_artifact_ref(*stored));
}

}  // namespace dadid::daemon::http::handlers
