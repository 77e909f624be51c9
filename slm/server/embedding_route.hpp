#pragma once

// POST /v1/embeddings: model names and their prefixes, the input forms, and
// the handler.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "slm/api/embeddings.hpp"
#include "slm/server/error.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server::embeddings {

// Texts handed to the engine per call: one huge or mixed-length body must
// not become one padded batch. Each call is also one turn on the engine's
// slot: a large request queues again behind whoever came meanwhile, so a
// small one waits one batch, not the whole request.
inline constexpr std::size_t kEngineBatch = 32;
inline constexpr std::uint32_t kTokensPerText = 8;

// Texts in one request, as the OpenAI API allows.
inline constexpr std::size_t kMaxInputs = 2048;
// Tokens of all the texts of one request together, in model contexts: as
// many full-length texts as one engine batch holds, so that no request costs
// more than one batch of the longest texts would (for the served 8,192
// positions, 262,144 tokens, next to the OpenAI API's 300,000).
inline constexpr std::size_t kMaxContextsPerRequest = kEngineBatch;

// The token limit of one request on a model of `positions` positions.
std::size_t max_request_tokens(std::size_t positions);

// The prefix of a served model (empty for the plain one); nothing for a
// name that is not served.
std::optional<std::string_view> prefix_for_model(std::string_view model);

// A text, or a list of texts; token ids, and more than kMaxInputs texts,
// are refused.
std::expected<std::vector<std::string>, ApiError> parse_input(const EmbeddingInput& input);

// `gone` reports a client that went away: the handler is then abandoned
// (nothing answered, no error counted) and no further batch is started.
// Every text's tokens are counted before the model runs on any of them.
dadid::net::server::Response create_embeddings(const AppState& state, CreateEmbeddingRequest request,
                                               const std::function<bool()>& gone = {});

dadid::net::server::Response route(const AppState& state, dadid::net::server::Request& request);

}  // namespace qx_slm::server::embeddings
