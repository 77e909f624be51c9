/*
 * Answers probes from the shared load state and builds the model list and metrics text in memory,
 * without calling an engine. The three probes read the same state but answer differently: during
 * loading, health gives 200 and the other two 503, while after a failed load health and ready give
 * 503 and startup gives 200 with a failed body. The handlers keep nothing between calls.
 */
#include "slm/server/models.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "slm/api/models.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server::models {

namespace {

constexpr std::string_view kLoaded = R"({"status":"ok","models":{"qwen":"loaded","nomic":"loaded"}})";

}  // namespace

Response health(const AppState& state, Request&) {
  if (state.load_state() == LoadState::Failed) return Response::empty(503);
  return Response::json(200, R"({"status":"ok"})");
}

// Draining counts as not ready too, so this turns to 503 when shutdown begins, while health still
// answers 200.
Response ready(const AppState& state, Request&) {
  if (state.load_state() != LoadState::Ready) return Response::empty(503);
  return Response::json(200, std::string(kLoaded));
}

Response startup(const AppState& state, Request&) {
  switch (state.load_state()) {
    case LoadState::Ready:
      return Response::json(200, std::string(kLoaded));
    // A failed start-up is still a finished one, hence 200: a poller must read the status field,
    // not only the code.
    case LoadState::Failed: {
      std::string body = R"({"status":"failed",)";
      // The stored text is the fixed "model load failed"; the cause is only logged.
      if (state.load_error()) body += R"("error":"model load failed",)";
      body += R"("models":{"qwen":"unavailable","nomic":"unavailable"}})";
      return Response::json(200, std::move(body));
    }
    case LoadState::Loading:
    case LoadState::Draining:
      break;
  }
  return Response::empty(503);
}

Response list_models(const AppState&, Request&) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is reported as 0. The value is the time of this request, shared by all
  // the cards.
  const auto secs = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::vector<api::ModelCard> cards;
  for (const char* id : {"qwen3-0.6b", "nomic-embed-text", "nomic-embed-text-query", "nomic-embed-text-document"}) {
    cards.push_back(api::ModelCard{id, static_cast<std::int64_t>(secs), "local"});
  }
  return Response::json(200, api::write_model_list(cards));
}

Response metrics_text(const AppState&, Request&) {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", "text/plain; version=0.0.4"});
  r.body = metrics::render_prometheus();
  return r;
}

}  // namespace qx_slm::server::models
