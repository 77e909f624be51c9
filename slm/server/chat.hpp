#pragma once

// POST /v1/chat/completions: the ChatML prompt, the generation parameters
// and the handler of the whole answer.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "dadid_net/http_server.hpp"
#include "slm/core/engine_api.hpp"
#include "slm/api/chat_request.hpp"
#include "slm/server/error.hpp"
#include "slm/api/messages.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server::chat {

inline constexpr std::size_t DEFAULT_MAX_TOKENS = 256;
inline constexpr std::uint64_t DEFAULT_SEED = 299792458;

// One ChatML turn per message, then the opened assistant turn; the last user
// turn carries " /no_think". An empty list is a 400.
std::expected<std::string, ApiError> messages_to_prompt(std::span<const ChatCompletionRequestMessage> messages);

// The request's sampling fields; no value is clamped here.
GenerateParams generate_params(const CreateChatCompletionRequest& request);

// The handler after the body was decoded. `gone` reports a client that
// went away: a handler waiting for a permit or for the engine is then
// abandoned (nothing answered, no error counted) and its generation stops
// at the next piece.
dadid::net::server::Response chat_completions(const AppState& state, const CreateChatCompletionRequest& request,
                                              const std::function<bool()>& gone = {});

// The route: decodes the body, then runs the handler.
dadid::net::server::Response route(const AppState& state, dadid::net::server::Request& request);

// The route for a streamed answer when it needs no wait (a permit is free):
// the generation is queued on the engine's worker and the answer returned
// without blocking. Anything else gives no answer, and `route` runs.
std::optional<dadid::net::server::Response> quick_route(const AppState& state,
                                                        dadid::net::server::Request& request);

}  // namespace qx_slm::server::chat
