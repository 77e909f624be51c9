/*
 * Offers one memory to the workspace and turns the gate's outcome into an HTTP answer. A review
 * demand, a block or an unknown memory is an ordinary outcome that share_response maps to a
 * status; only a failure of the call itself leaves as an error.
 */
#include "daemon/http/memory_share.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::daemon::http::handlers {

namespace {

Response decision_json(int status, std::string_view decision, std::optional<std::string_view> reason) {
  nlohmann::json body = nlohmann::json::object();
  body["decision"] = decision;
  // Without a reason the field is left out, not written as null.
  if (reason) body["reason"] = *reason;
  return Response::json(status, json::write_value(body));
}

}  // namespace

Response share_response(const sharing::ShareOutcome& outcome) {
  using Kind = sharing::ShareOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Uploaded: return decision_json(200, "uploaded", std::nullopt);
    case Kind::NeedsReview: return decision_json(409, "needs_review", outcome.reason);
    case Kind::Blocked: return decision_json(403, "blocked", outcome.reason);
    case Kind::NotFound: break;
  }
  return Response::json(404, R"({"error":"not found"})");
}

Answer share_memory(const AppState& state, Request& req) {
  const std::string memory_id = req.param("memory_id") ? *req.param("memory_id") : std::string();
  // Both pointers are dereferenced below, so they are checked first. When both are missing, the
  // workspace is the one reported.
  if (!state.sharing) return std::unexpected(ApiError::internal("no workspace connected"));
  if (!state.memory) return std::unexpected(ApiError::internal("memory provider unavailable"));
  const std::string now = state.clock();
  DADID_ASSIGN_OR_RETURN(const auto outcome,
                         or_daemon_error(sharing::share_memory(*state.sharing, *state.memory, memory_id, now)));
  return share_response(outcome);
}

}  // namespace dadid::daemon::http::handlers
