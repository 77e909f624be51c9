/*
 * Turns one confirmation into a single store call and maps its three results to answers: a store
 * failure becomes an internal error, an empty result a 400, and a held true or false the recorded
 * flag.
 */
#include "daemon/http/nudge_shown.hpp"

#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

namespace {

constexpr auto kNudgeShownRequest =
    json::record<NudgeShownRequest>("NudgeShownRequest", json::required("nudgeId", &NudgeShownRequest::nudge_id));

}  // namespace

DADID_JSON_RECORD_IMPL(NudgeShownRequest, kNudgeShownRequest)

Answer nudge_shown(const AppState& state, Request&, NudgeShownRequest& body) {
  const std::string now = time::now_rfc3339_millis();
  DADID_ASSIGN_OR_RETURN(const auto outcome,
                         or_internal(store::NudgeBudgetStore(state.ledger).confirm_delivery(body.nudge_id, now),
                                     "nudge shown: "));
  // Tests whether a result exists, not its value: a held false is a known nudge and still answers
  // 200.
  if (!outcome) return std::unexpected(ApiError::bad_request("unknown nudge id: " + body.nudge_id));
  return Response::json(200, *outcome ? R"({"recorded":true})" : R"({"recorded":false})");
}

}  // namespace dadid::daemon::http::handlers
