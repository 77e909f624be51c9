/*
 * Answers the next-action route from `recent_next_actions`, which gets the pointer held in
 * `state.next_actions` and the ledger; a failure goes through `or_text` with status 500.
 */
#include "daemon/http/dogfood.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/next_action_cache.hpp"

namespace dadid::daemon::http::dogfood {

namespace engine = ::dadid::daemon::dogfood;

Answer dogfood_next_action(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto response,
                         or_text(engine::recent_next_actions(state.next_actions.get(), state.ledger), 500, ""));
  return Response::json(200, json::write(response));
}

}  // namespace dadid::daemon::http::dogfood
