/*
 * Answers the frame's own routes. `status` and `shutdown` each need an optional part of the state
 * and answer 503 without it, while `health` ignores the state.
 */
#include "daemon/http/handlers.hpp"

#include "daemon/status/status.hpp"

namespace dadid::daemon::http::handlers {

Answer health(const AppState&, Request&) { return Response::json(200, R"({"status":"ok"})"); }

Answer status(const AppState& state, Request&) {
  if (!state.config) return std::unexpected(ErrorAnswer::text(503, "status reporting not configured"));
  const auto report = status::build_report_live(*state.config, state.ledger);
  return Response::json(200, status::render_json(report, false));
}

Answer shutdown(const AppState& state, Request&) {
  if (!state.shutdown) return std::unexpected(ErrorAnswer::text(503, "shutdown not available"));
  // Sent before the answer is returned, so the stop may be under way when the client reads it.
  state.shutdown->send_shutdown();
  return Response::json(200, R"({"status":"shutting_down"})");
}

}  // namespace dadid::daemon::http::handlers
