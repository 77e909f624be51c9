#include "slm/server/embedding_route.hpp"

#include <dadid_json/codec.hpp>

#include <algorithm>
#include <span>

#include "slm/server/body.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server::embeddings {

using dadid::net::server::Response;

std::optional<std::string_view> prefix_for_model(std::string_view model) {
  if (model == "nomic-embed-text") return std::string_view();
  if (model == "nomic-embed-text-query") return std::string_view("search_query: ");
  if (model == "nomic-embed-text-document") return std::string_view("search_document: ");
  return std::nullopt;
}

std::expected<std::vector<std::string>, ApiError> parse_input(const EmbeddingInput& input) {
  if (const auto* one = std::get_if<std::string>(&input.value)) return std::vector<std::string>{*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&input.value)) return *many;
  return std::unexpected(ApiError::bad_request("token array embedding inputs are not supported"));
}

Response create_embeddings(const AppState& state, CreateEmbeddingRequest request, const std::function<bool()>& gone) {
  if (state.load_state() != LoadState::Ready) {
    return error_response(state.not_ready_error());
  }
  auto permit = state.acquire_inference_permit(gone);
  if (!permit) return error_response(permit.error());

  const auto prefix = prefix_for_model(request.model);
  if (!prefix) return admitted_error(*permit, ApiError::model_not_found(request.model));
  auto texts = parse_input(request.input);
  if (!texts) return admitted_error(*permit, texts.error());
  if (!prefix->empty()) {
    for (auto& t : *texts) t.insert(0, *prefix);
  }
  const auto usage = static_cast<std::uint32_t>(kTokensPerText * texts->size());

  using Vectors = std::vector<std::vector<float>>;
  EngineSlot<EmbeddingEngine>& slot = state.nomic();
  FlaggedJob<Vectors> job = [&slot, texts = std::move(*texts)](const std::atomic<bool>& cancelled)
      -> std::expected<Vectors, ApiError> {
    EmbeddingEngine* engine = nullptr;
    {
      std::lock_guard lock(slot.mu);
      engine = slot.engine.get();
    }
    if (engine == nullptr) return std::unexpected(ApiError::service_unavailable("nomic model is not loaded"));
    // Left or shut down while this waited in the queue: not even tokenized.
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
    const std::span<const std::string> all(texts);
    // Refused whole, before the model runs on any of it.
    if (auto why = engine->refuse(all)) return std::unexpected(ApiError::bad_request(std::move(*why)));
    if (all.empty()) {
      auto none = engine->embed(all);
      if (!none) return std::unexpected(internal_error(none.error()));
      return std::move(*none);
    }
    Vectors out;
    out.reserve(all.size());
    for (std::size_t at = 0; at < all.size(); at += kEngineBatch) {
      if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
      const auto slice = all.subspan(at, std::min(kEngineBatch, all.size() - at));
      auto part = engine->embed_until(slice, cancelled);
      if (!part && cancelled.load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
      if (!part) return std::unexpected(internal_error(part.error()));
      if (part->size() != slice.size()) {
        return std::unexpected(internal_error(Error("the embedding engine returned " +
                                                             std::to_string(part->size()) + " vectors for " +
                                                             std::to_string(slice.size()) + " texts")));
      }
      for (auto& v : *part) out.push_back(std::move(v));
    }
    return out;
  };
  // A shutdown stops the work as a departed client does, and is answered.
  const auto draining = [&state] { return state.load_state() == LoadState::Draining; };
  auto vectors = run_flagged_on_slot(slot.worker, std::move(job), [&] { return (gone && gone()) || draining(); });
  if (!vectors && vectors.error().is_client_gone() && draining()) {
    return admitted_error(*permit, ApiError::service_unavailable("server is shutting down"));
  }
  if (!vectors && vectors.error().is_client_gone()) return error_response(vectors.error());
  if (!vectors) return admitted_error(*permit, vectors.error());

  Response r = Response::json(200, api::embeddings::write_embedding_list(request.model, *vectors,
                                                                         request.encoding_format == EncodingFormat::kBase64,
                                                                         EmbeddingUsage{usage, usage}));
  permit->release();
  return r;
}

Response route(const AppState& state, dadid::net::server::Request& request) {
  auto decoded = body::json_body(request.body, [](std::string_view b) { return decode_embedding_request(b); });
  if (!decoded) return error_response(decoded.error());
  return create_embeddings(state, std::move(*decoded), [&request] { return request.client_gone(); });
}

}  // namespace qx_slm::server::embeddings
