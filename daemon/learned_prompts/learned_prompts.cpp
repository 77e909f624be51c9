/*
 * Serves two requests over one ledger: one derives the learned register from the newest
 * corrections less the dismissed inferences, the other records or undoes a dismissal. Nothing is
 * kept between calls. Both build their stores from the ledger handle in the deps, so the ledger is
 * the only link between them: a dismissal stored by one takes effect when the other next reads the
 * dismissed ids.
 */
#include "daemon/learned_prompts/learned_prompts.hpp"

#include <functional>
#include <set>

#include "dadid_json/codec.hpp"
#include "daemon/store/prompt_calibration_store.hpp"
#include "daemon/store/prompt_inference_store.hpp"

namespace dadid::daemon::learned_prompts {

namespace {

constexpr auto kDismissBody =
    json::record<DismissBody>("DismissBody", json::required("inferenceId", &DismissBody::inference_id),
                              json::optional("dismissed", &DismissBody::dismissed));
constexpr auto kDismissal =
    json::record<Dismissal>("Dismissal", json::required("dismissed", &Dismissal::dismissed),
                            json::required("inferenceId", &Dismissal::inference_id),
                            json::required("ok", &Dismissal::ok));

}  // namespace

DADID_JSON_RECORD_IMPL(DismissBody, kDismissBody)
DADID_JSON_WRITE_RECORD_IMPL(Dismissal, kDismissal)

Result<prompt_learning::LearnedRegister> learned_register(const prompt_calibration::Deps& deps,
                                                          const net::server::Request&) {
  DADID_ASSIGN_OR_RETURN(const auto corrections,
                         store::PromptCalibrationStore(deps.ledger).recent(prompt_calibration::kCorrectionLimit));
  DADID_ASSIGN_OR_RETURN(const auto dismissed, store::PromptInferenceStore(deps.ledger).dismissed_ids());
  // The set makes each lookup cheap and folds repeated ids; std::less<> lets it be searched by a
  // string view without building a string.
  const std::set<std::string, std::less<>> ids(dismissed.begin(), dismissed.end());
  return prompt_learning::derive(corrections, ids);
}

Result<Dismissal> dismiss(const prompt_calibration::Deps& deps, const net::server::Request&, DismissBody& body) {
  const bool dismiss = body.dismissed.value_or(true);
  // Checked before a store is built, so a refused id changes nothing in the ledger.
  DADID_ASSIGN_OR_RETURN(const auto id, store::validated(body.inference_id));
  const store::PromptInferenceStore inferences(deps.ledger);
  if (dismiss) DADID_TRY(inferences.dismiss(id, deps.clock()));
  else DADID_TRY(inferences.restore(id));
  // Echoes the id from the body rather than the validated one, so the caller gets back exactly
  // what it sent.
  return Dismissal{dismiss, body.inference_id, true};
}

}  // namespace dadid::daemon::learned_prompts
