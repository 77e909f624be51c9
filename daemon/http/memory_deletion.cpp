#include "daemon/http/memory_deletion.hpp"

#include "daemon/deletion/memory_deletion.hpp"

namespace dadid::daemon::http::handlers {

Answer delete_memory(const AppState& state, Request& req) {
  const std::string memory_id = req.param("memory_id") ? *req.param("memory_id") : std::string();
  if (!state.memory) return std::unexpected(ApiError::internal("memory provider unavailable"));
  // The audit rows and the share markers live on the ledger, which every
  // state has.
  DADID_ASSIGN_OR_RETURN(const auto outcome,
                         or_daemon_error(deletion::delete_memory(*state.memory, state.ledger, memory_id, state.clock())));
  return Response::json(200, deletion::write_memory_delete_outcome(outcome));
}

}  // namespace dadid::daemon::http::handlers
