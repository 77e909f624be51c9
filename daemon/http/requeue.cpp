/*
 * Reads scope from the query string and passes it on as found, missing or empty included, without
 * judging its value.
 */
#include "daemon/http/requeue.hpp"

#include <utility>

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::requeue_route {

std::expected<scoring_queue::RequeueQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto scope, query_form::find_value(query, "scope"));
  return scoring_queue::RequeueQuery{std::move(scope)};
}

}  // namespace dadid::daemon::http::requeue_route
