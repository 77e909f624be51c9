/*
 * Picks the source by scope: without a worktree path the shared cache answers, while a named path
 * is read from the ledger each time with no tallies kept.
 */
#include "daemon/dogfood/next_action.hpp"

#include <string_view>

#include "daemon/store/session_store.hpp"

namespace dadid::daemon::dogfood {

Result<service::DogfoodNextActionResponse> next_action(const NextActionDeps& deps, const net::server::Request&,
                                                       const NextActionScope& scope) {
  if (!scope.worktree_path) return deps.recent->recent();
  return service::next_action_response(store::AgentSessionStore(deps.ledger),
                                       std::string_view(*scope.worktree_path));
}

}  // namespace dadid::daemon::dogfood
