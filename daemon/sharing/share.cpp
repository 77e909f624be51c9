#include "daemon/sharing/share.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::daemon::sharing {

namespace {

StatusJson share_decision_json(int status, std::string_view decision, std::optional<std::string_view> reason) {
  nlohmann::json body = nlohmann::json::object();
  body["decision"] = decision;
  if (reason) body["reason"] = *reason;
  return {status, json::write_value(body)};
}

}  // namespace

StatusJson share_answer(const ShareOutcome& outcome) {
  using Kind = ShareOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Uploaded: return share_decision_json(200, "uploaded", std::nullopt);
    case Kind::NeedsReview: return share_decision_json(409, "needs_review", outcome.reason);
    case Kind::Blocked: return share_decision_json(403, "blocked", outcome.reason);
    case Kind::NotFound: break;
  }
  return {404, R"({"error":"not found"})"};
}

Result<StatusJson> share(const ShareDeps& deps, const net::server::Request& req) {
  const std::string memory_id = req.param("memory_id") ? *req.param("memory_id") : std::string();
  DADID_ASSIGN_OR_RETURN(const auto outcome, share_memory(*deps.sharing, *deps.memory, memory_id, deps.clock()));
  return share_answer(outcome);
}

}  // namespace dadid::daemon::sharing
