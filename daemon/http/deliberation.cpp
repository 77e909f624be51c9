/*
 * Answers with a reflection computed over the full, unfiltered decision list, read anew for each
 * request.
 */
#include "daemon/http/deliberation.hpp"

#include <vector>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/deliberation.hpp"

namespace dadid::daemon::http::deliberation {

Answer get_deliberation_score(const AppState& state, net::server::Request&) {
  std::vector<protocol::Decision> decisions;
  // Without a decision store the reflection is made over an empty list, and the route still
  // answers 200.
  if (state.decisions) {
    DADID_ASSIGN_OR_RETURN(decisions, or_text(state.decisions->list(std::nullopt), 500, "list decisions: "));
  }
  return Response::json(200, json::write_value(protocol::to_value(protocol::reflect(decisions))));
}

}  // namespace dadid::daemon::http::deliberation
