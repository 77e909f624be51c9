/*
 * Answers an embedding request by checking it, then feeding its texts to the engine in turns on
 * the slot's worker. route decodes the body and create_embeddings does the rest: permit, prefix,
 * token limits, vectors, JSON. on_slot wraps each piece of engine work as a job, and embed_slice
 * and over_positions serve those jobs and their results. Small requests are counted and embedded
 * in one job; larger ones make a counting pass over the batches and then an embedding pass. The
 * texts are shared with the jobs, because a job can outlive the handler that queued it.
 */
#include "slm/server/embedding_route.hpp"

#include <dadid_json/codec.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

#include "slm/server/body.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server::embeddings {

using dadid::net::server::Response;

// An empty prefix and no value mean different things: the first is a served model whose texts stay
// unchanged, the second is answered as model not found.
std::optional<std::string_view> prefix_for_model(std::string_view model) {
  if (model == "nomic-embed-text") return std::string_view();
  if (model == "nomic-embed-text-query") return std::string_view("search_query: ");
  if (model == "nomic-embed-text-document") return std::string_view("search_document: ");
  return std::nullopt;
}

std::size_t max_request_tokens(std::size_t positions) {
  // Saturates instead of wrapping, since a wrapped product would be a tiny limit that refuses
  // ordinary requests.
  if (positions > std::numeric_limits<std::size_t>::max() / kMaxContextsPerRequest) {
    return std::numeric_limits<std::size_t>::max();
  }
  return positions * kMaxContextsPerRequest;
}

std::expected<std::vector<std::string>, ApiError> parse_input(const EmbeddingInput& input) {
  // The count limit applies to lists only. An empty list passes and later takes the one-batch path
  // with zero texts.
  if (const auto* one = std::get_if<std::string>(&input.value)) return std::vector<std::string>{*one};
  if (const auto* many = std::get_if<std::vector<std::string>>(&input.value)) {
    if (many->size() > kMaxInputs) {
      return std::unexpected(ApiError::bad_request("the input has " + std::to_string(many->size()) +
                                                   " texts, more than the limit of " + std::to_string(kMaxInputs) +
                                                   " per request"));
    }
    return *many;
  }
  return std::unexpected(ApiError::bad_request("token array embedding inputs are not supported"));
}

namespace {

using Vectors = std::vector<std::vector<float>>;
using Texts = std::shared_ptr<const std::vector<std::string>>;

// The first text of `counts` (the texts from `first` on) past the model's
// positions, named with the limit; adds the counts to `total`.
std::optional<std::string> over_positions(const std::vector<std::size_t>& counts, std::size_t limit, std::size_t first,
                                          std::size_t& total) {
  // The reported index is the text's place in the whole request, counted from zero: i = 3 in the
  // batch that starts at 32 is named "input 35". On a refusal `total` holds only the texts before
  // the refused one, so it is of use only when nothing is returned.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > limit) {
      return "input " + std::to_string(first + i) + " has " + std::to_string(counts[i]) +
             " tokens, more than the model's limit of " + std::to_string(limit);
    }
    total += counts[i];
  }
  return std::nullopt;
}

// One engine call, one vector per text or the reason there are none.
std::expected<Vectors, ApiError> embed_slice(EmbeddingEngine& engine, std::span<const std::string> texts,
                                             const std::atomic<bool>& cancelled) {
  // An empty span goes through the plain embed, which takes no cancel flag and whose result size
  // is not compared.
  if (texts.empty()) {
    auto none = engine.embed(texts);
    if (!none) return std::unexpected(internal_error(none.error()));
    return std::move(*none);
  }
  auto part = engine.embed_until(texts, cancelled);
  // Tested before the general failure, so that a call cut short by the flag counts as a departed
  // client and not as an internal error. A call that finished despite the flag keeps its vectors.
  if (!part && cancelled.load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
  if (!part) return std::unexpected(internal_error(part.error()));
  // Vectors are matched to texts by position alone, so a missing one would shift all that follow
  // onto the wrong text.
  if (part->size() != texts.size()) {
    return std::unexpected(internal_error(Error("the embedding engine returned " + std::to_string(part->size()) +
                                                " vectors for " + std::to_string(texts.size()) + " texts")));
  }
  return std::move(*part);
}

// One turn on the embedding slot, in its first-come first-served order. The
// job owns what it reads (`work` holds the texts): a handler whose client
// left returns while its job may still wait in the queue.
template <class R, class Work>
std::expected<R, ApiError> on_slot(EngineSlot<EmbeddingEngine>& slot, Work work, const std::function<bool()>& stop) {
  // Only `work` is owned by the job; the slot is held by reference and must outlive whatever is
  // queued on it.
  FlaggedJob<R> job = [&slot, work = std::move(work)](const std::atomic<bool>& cancelled) -> std::expected<R, ApiError> {
    EmbeddingEngine* engine = nullptr;
    {
      // The lock covers reading the pointer, not the engine's run, so others who need slot.mu do
      // not wait for a whole batch.
      std::lock_guard lock(slot.mu);
      engine = slot.engine.get();
    }
    if (engine == nullptr) return std::unexpected(ApiError::service_unavailable("nomic model is not loaded"));
    // Left or shut down while this waited in the queue: not even tokenized.
    if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(ApiError::client_gone());
    return work(*engine, cancelled);
  };
  return run_flagged_on_slot(slot.worker, std::move(job), stop);
}

}  // namespace

Response create_embeddings(const AppState& state, CreateEmbeddingRequest request, const std::function<bool()>& gone) {
  if (state.load_state() != LoadState::Ready) {
    return error_response(state.not_ready_error());
  }
  // Taken before the model name and input are looked at. Refusals from here on go through
  // admitted_error with the permit, except for a client that left.
  auto permit = state.acquire_inference_permit(gone);
  if (!permit) return error_response(permit.error());

  const auto prefix = prefix_for_model(request.model);
  if (!prefix) return admitted_error(*permit, ApiError::model_not_found(request.model));
  auto parsed = parse_input(request.input);
  if (!parsed) return admitted_error(*permit, parsed.error());
  if (!prefix->empty()) {
    // Done before counting, so the prefix's tokens count towards both limits.
    for (auto& t : *parsed) t.insert(0, *prefix);
  }
  const auto usage = static_cast<std::uint32_t>(kTokensPerText * parsed->size());
  const Texts texts = std::make_shared<const std::vector<std::string>>(std::move(*parsed));
  const std::size_t count = texts->size();

  EngineSlot<EmbeddingEngine>& slot = state.nomic();
  // A shutdown stops the work as a departed client does, and is answered.
  const auto draining = [&state] { return state.load_state() == LoadState::Draining; };
  // `gone` defaults to an empty function, and calling that would throw, hence the test first.
  const std::function<bool()> stop = [&] { return (gone && gone()) || draining(); };
  // A stop reaches this point as client_gone whether the client left or the server is draining.
  // Draining is asked first, because then someone may still be there to read the answer.
  const auto failed = [&](const ApiError& e) {
    if (e.is_client_gone() && draining()) {
      return admitted_error(*permit, ApiError::service_unavailable("server is shutting down"));
    }
    if (e.is_client_gone()) return error_response(e);
    return admitted_error(*permit, e);
  };

  Vectors vectors;
  // Leaving out the total check rests on kMaxContextsPerRequest being equal to kEngineBatch: 32
  // texts of at most 8,192 tokens come to at most 262,144, which is the limit itself. If the two
  // constants ever part, this branch needs its own check.
  if (count <= kEngineBatch) {
    // One batch: counted and embedded in one turn. It cannot pass the
    // request's token limit when no text passes the model's.
    auto one = on_slot<Vectors>(
        slot,
        [texts](EmbeddingEngine& engine, const std::atomic<bool>& cancelled) -> std::expected<Vectors, ApiError> {
          std::size_t total = 0;
          if (auto why = over_positions(engine.token_counts(*texts), engine.max_positions(), 0, total)) {
            return std::unexpected(ApiError::bad_request(std::move(*why)));
          }
          return embed_slice(engine, *texts, cancelled);
        },
        stop);
    if (!one) return failed(one.error());
    vectors = std::move(*one);
  } else {
    // Refused whole, before the model runs on any of it: every text counted
    // first, a batch per turn.
    std::size_t total = 0, positions = 0;
    // 70 texts make turns at 0, 32 and 64, the last with n = 6. `total` runs on across the turns,
    // while `positions` is read anew in each.
    for (std::size_t at = 0; at < count; at += kEngineBatch) {
      const std::size_t n = std::min(kEngineBatch, count - at);
      // Asked before queueing, so a stopped request does not take another turn.
      if (stop()) return failed(ApiError::client_gone());
      using Counted = std::pair<std::vector<std::size_t>, std::size_t>;
      auto counted = on_slot<Counted>(
          slot,
          [texts, at, n](EmbeddingEngine& engine, const std::atomic<bool>&) -> std::expected<Counted, ApiError> {
            return Counted{engine.token_counts(std::span(*texts).subspan(at, n)), engine.max_positions()};
          },
          stop);
      if (!counted) return failed(counted.error());
      positions = counted->second;
      if (auto why = over_positions(counted->first, positions, at, total)) {
        return admitted_error(*permit, ApiError::bad_request(std::move(*why)));
      }
      // A text the tokenizer cannot take ends the count; the model fails on it.
      if (counted->first.size() < n) break;
    }
    // Can only be judged after the counting loop, as each text may fit the model while their sum
    // does not.
    if (total > max_request_tokens(positions)) {
      return admitted_error(*permit, ApiError::bad_request("the input has " + std::to_string(total) +
                                                           " tokens in all, more than the limit of " +
                                                           std::to_string(max_request_tokens(positions)) +
                                                           " per request"));
    }
    vectors.reserve(count);
    // The turns run one after another and append in order, so vectors[i] belongs to text i of the
    // request.
    for (std::size_t at = 0; at < count; at += kEngineBatch) {
      const std::size_t n = std::min(kEngineBatch, count - at);
      if (stop()) return failed(ApiError::client_gone());
      auto part = on_slot<Vectors>(
          slot,
          [texts, at, n](EmbeddingEngine& engine, const std::atomic<bool>& cancelled) {
            return embed_slice(engine, std::span(*texts).subspan(at, n), cancelled);
          },
          stop);
      if (!part) return failed(part.error());
      for (auto& v : *part) vectors.push_back(std::move(v));
    }
  }

  Response r = Response::json(200, api::embeddings::write_embedding_list(request.model, vectors,
                                                                         request.encoding_format == EncodingFormat::kBase64,
                                                                         EmbeddingUsage{usage, usage}));
  // Held until the JSON is written, so building a large answer still counts as admitted work.
  permit->release();
  return r;
}

// The body is decoded first, so a malformed one is answered without asking for a permit. The
// lambda refers to `request`, which must therefore stay alive until create_embeddings returns.
Response route(const AppState& state, dadid::net::server::Request& request) {
  auto decoded = body::json_body(request.body, [](std::string_view b) { return decode_embedding_request(b); });
  if (!decoded) return error_response(decoded.error());
  return create_embeddings(state, std::move(*decoded), [&request] { return request.client_gone(); });
}

}  // namespace qx_slm::server::embeddings
