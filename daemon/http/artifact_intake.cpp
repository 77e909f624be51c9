/*
 * Pulls one value out of the query string and wraps it as intake parameters; a failed lookup is
 * returned instead.
 */
#include "daemon/http/artifact_intake.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::handlers {

std::expected<intake::ArtifactParams, std::string> read_artifact_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto value, query_form::find_value(query, "redaction_policy_version"));
  return intake::ArtifactParams{.redaction_policy_version = std::move(value)};
}

}  // namespace dadid::daemon::http::handlers
