/*
 * Reads the status query into its parameter record and refuses one without a session.
 */
#include "daemon/http/decision_gate_route.hpp"

#include <utility>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::decision_gate_route {

std::expected<decision_gate::StatusParams, std::string> read_status_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto session_id, query_form::find_value(query, "sessionId"));
  // find_value reports an absent key as an empty result and not as an error, so the key is made
  // mandatory here.
  if (!session_id) return std::unexpected("missing field `sessionId`");
  return decision_gate::StatusParams{std::move(*session_id)};
}

}  // namespace dadid::daemon::http::decision_gate_route
