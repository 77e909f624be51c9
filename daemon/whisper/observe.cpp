#include "daemon/whisper/observe.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/whisper/prior_solution.hpp"

namespace dadid::daemon::whisper {

namespace {

constexpr auto kObserveWhisperRequest = json::record<ObserveWhisperRequest>(
    "ObserveWhisperRequest", json::required("context", &ObserveWhisperRequest::context),
    json::required("query", &ObserveWhisperRequest::query),
    json::optional("user_id", &ObserveWhisperRequest::user_id));

}  // namespace

DADID_JSON_RECORD_IMPL(ObserveWhisperRequest, kObserveWhisperRequest)

Result<WrittenJson> observe(const ObserveDeps& deps, const net::server::Request&, ObserveWhisperRequest& body) {
  // "" is a user of its own; only a missing user is the local one.
  const std::string user = body.user_id.value_or("local");
  auto shown = prior_solution_whispers(*deps.memory, *deps.scorer, deps.ledger, body.context, body.query, user);
  if (!shown) {
    const auto step = shown.error().step == ObserveStep::kSearch ? "memory search: " : "threshold lookup: ";
    const auto& error = shown.error().error;
    return fail(DaemonError(error.kind(), step + error.display()));
  }
  return WrittenJson{json::write_value(shown_answer(*shown))};
}

}  // namespace dadid::daemon::whisper
