#pragma once

// POST /sessions/:session_id/artifacts: one raw artifact of a captured
// session, sealed into the artifact store; the answer is its pointer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::handlers {

using net::server::Request;
using net::server::Response;

struct ArtifactParams {
  std::optional<std::string> redaction_policy_version;
};

// Other keys are ignored; the key given twice is refused.
std::expected<ArtifactParams, std::string> read_artifact_params(std::string_view query);

// "art_" + 32 lowercase hex digits from the OS random source.
std::string new_artifact_id();

std::expected<protocol::SessionArtifactRef, ApiError> ingest_artifact_inner(const AppState& state,
                                                                            std::string_view session_id,
                                                                            const ArtifactParams& params,
                                                                            std::string_view body);
// Its errors are answered as JSON {"error": message}.
Answer ingest_artifact(const AppState& state, Request& req, const ArtifactParams& params);

}  // namespace dadid::daemon::http::handlers
