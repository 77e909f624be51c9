/*
 * Turns one whisper request into one lookup: it checks that the memory provider and the pipeline
 * are there, picks the user and the scorer, and hands the search and the threshold gate to
 * prior_solution_whispers. Whatever that call shows becomes the 200 body, and each failure leaves
 * as an internal ApiError.
 */
#include "daemon/http/whisper_observe.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/whisper/prior_solution.hpp"

namespace dadid::daemon::http::handlers {

namespace {

constexpr auto kObserveWhisperRequest = json::record<ObserveWhisperRequest>(
    "ObserveWhisperRequest", json::required("context", &ObserveWhisperRequest::context),
    json::required("query", &ObserveWhisperRequest::query),
    json::optional("user_id", &ObserveWhisperRequest::user_id));

}  // namespace

DADID_JSON_RECORD_IMPL(ObserveWhisperRequest, kObserveWhisperRequest)

Answer observe_whisper(const AppState& state, Request&, ObserveWhisperRequest& body) {
  if (!state.memory) {
    return std::unexpected(ApiError::internal("memory provider unavailable — whisper observation cannot run"));
  }
  if (!state.pipeline) return std::unexpected(ApiError::internal("pipeline unavailable"));
  // "" is a user of its own; only a missing user is the local one.
  const std::string user = body.user_id.value_or("local");
  const whisper::HeuristicScorer fallback;
  // The heuristic scorer stands in when the state holds none. It is a local, so this reference
  // must not be kept past the return.
  const whisper::RelevanceScorer& scorer = state.scorer ? *state.scorer : fallback;
  auto shown =
      whisper::prior_solution_whispers(*state.memory, scorer, state.pipeline->pool(), body.context, body.query, user);
  if (!shown) {
    // Tells the client which stage failed, the search or the threshold lookup.
    const auto context = shown.error().step == whisper::ObserveStep::kSearch ? "memory search: " : "threshold lookup: ";
    return std::unexpected(ApiError::internal(context + shown.error().error.display()));
  }
  return Response::json(200, json::write_value(whisper::shown_answer(*shown)));
}

}  // namespace dadid::daemon::http::handlers
