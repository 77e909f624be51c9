#include "daemon/http/dogfood.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::http::dogfood {

namespace engine = ::dadid::daemon::dogfood;

Answer dogfood_next_action(const AppState& state, Request&) {
  if (!state.sessions_pool) return std::unexpected(ErrorAnswer::text(503, "agent session store not wired"));
  const store::AgentSessionStore sessions(*state.sessions_pool);
  DADID_ASSIGN_OR_RETURN(const auto response,
                         or_text(engine::service::next_action_response(sessions, std::nullopt), 500, ""));
  return Response::json(200, json::write(response));
}

}  // namespace dadid::daemon::http::dogfood
