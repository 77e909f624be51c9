/*
 * Looks up the recap's scope text in the query string; a failed lookup is returned in place of the
 * parameters.
 */
#include "daemon/http/ask_recap.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::handlers {

std::expected<memory::RecapParams, std::string> read_recap_params(std::string_view query) {
  memory::RecapParams params;
  DADID_ASSIGN_OR_RETURN(params.scope, query_form::find_value(query, "scope"));
  return params;
}

}  // namespace dadid::daemon::http::handlers
