/*
 * Reads the query strings of two draft routes into their parameter records, one key each, and
 * passes on the error text of query_form::find_value unchanged when the key cannot be read.
 */
#include "daemon/http/decision_drafts.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::decision_drafts_route {

std::expected<decision_drafts::ListParams, std::string> read_list_params(std::string_view query) {
  decision_drafts::ListParams params;
  DADID_ASSIGN_OR_RETURN(params.session_id, query_form::find_value(query, "sessionId"));
  return params;
}

std::expected<decision_drafts::SessionStartParams, std::string> read_session_start_params(std::string_view query) {
  decision_drafts::SessionStartParams params;
  DADID_ASSIGN_OR_RETURN(params.repo, query_form::find_value(query, "repo"));
  return params;
}

}  // namespace dadid::daemon::http::decision_drafts_route
