/*
 * Serves the learned inferences and the switch that dismisses or restores one. The register is
 * derived afresh on each call from stored corrections and dismissed ids, and the switch writes
 * only to the dismissed ids. Nothing derived is saved here, so the next read of the register works
 * from the changed set.
 */
#include "daemon/http/prompt_learning_route.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/steering/prompt_calibration.hpp"
#include "daemon/steering/prompt_learning.hpp"
#include "daemon/store/prompt_calibration_store.hpp"
#include "daemon/store/prompt_inference_store.hpp"

namespace dadid::daemon::http::prompt_learning_route {

namespace {

constexpr auto kDismissBody =
    json::record<DismissBody>("DismissBody", json::required("inferenceId", &DismissBody::inference_id),
                              json::optional("dismissed", &DismissBody::dismissed));

}  // namespace

DADID_JSON_RECORD_IMPL(DismissBody, kDismissBody)

Answer learned_register(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto corrections, or_bare(store::PromptCalibrationStore(state.ledger)
                                                             .recent(prompt_calibration::kCorrectionLimit)));
  DADID_ASSIGN_OR_RETURN(const auto dismissed, or_bare(store::PromptInferenceStore(state.ledger).dismissed_ids()));
  // The transparent comparator lets an id be looked up by string view without building a string.
  const std::set<std::string, std::less<>> ids(dismissed.begin(), dismissed.end());
  // A typed record: its keys keep their declared order.
  return Response::json(200, json::write(prompt_learning::derive(corrections, ids)));
}

Answer dismiss_inference(const AppState& state, Request&, DismissBody& body) {
  const bool dismiss = body.dismissed.value_or(true);
  // The id is checked before either write, so a refused one changes nothing. The store gets the
  // validated id, while the answer echoes the text the caller sent.
  DADID_ASSIGN_OR_RETURN(const auto id, or_bare(store::validated(body.inference_id)));
  const store::PromptInferenceStore inferences(state.ledger);
  // With "dismissed":false the id is restored, which takes no time stamp, and the answer repeats
  // false.
  if (dismiss) DADID_TRY(or_bare(inferences.dismiss(id, state.clock())));
  else DADID_TRY(or_bare(inferences.restore(id)));
  nlohmann::json answer = nlohmann::json::object();
  answer["dismissed"] = dismiss;
  answer["inferenceId"] = body.inference_id;
  answer["ok"] = true;
  return Response::json(200, json::write_value(answer));
}

}  // namespace dadid::daemon::http::prompt_learning_route
