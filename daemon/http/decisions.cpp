/*
 * Reads the list's filter from the query and builds the keys that kept answers are found under.
 * The list key is made from the parsed parameters, so reading the query comes first.
 */
#include "daemon/http/decisions.hpp"

#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::decisions {

namespace ledger_reads = ::dadid::daemon::decisions;

std::expected<ledger_reads::ListParams, std::string> read_list_params(std::string_view query) {
  ledger_reads::ListParams params;
  // Keys are read in this order and the first failure returns, so a query with two bad keys
  // reports only the earlier one.
  DADID_ASSIGN_OR_RETURN(params.status, query_form::find_value(query, "status"));
  DADID_ASSIGN_OR_RETURN(params.repo, query_form::find_value(query, "repo"));
  DADID_ASSIGN_OR_RETURN(params.module, query_form::find_value(query, "module"));
  DADID_ASSIGN_OR_RETURN(params.person, query_form::find_value(query, "person"));
  DADID_ASSIGN_OR_RETURN(params.tool, query_form::find_value(query, "tool"));
  return params;
}

std::optional<std::string> list_key(const AppState&, const Request&, const ledger_reads::ListParams& params) {
  const auto filter = ledger_reads::filter_of(params);
  if (!filter) return std::nullopt;
  // The character after "decisions" differs from the one in the timeline's key, so no filter can
  // produce that key.
  return "decisions|" + ledger_reads::filter_key(*filter);
}

std::optional<std::string> timeline_key(const AppState&, const Request&) { return "decisions timeline"; }

}  // namespace dadid::daemon::http::decisions
