#include "slm/server/chat.hpp"

#include <dadid_json/codec.hpp>

#include <memory>

#include "slm/server/thinking.hpp"
#include "slm/server/body.hpp"
#include "slm/api/chat_response.hpp"
#include "slm/server/chat_stream.hpp"
#include "slm/server/metrics.hpp"

namespace qx_slm::server::chat {

using dadid::net::server::Response;

std::expected<std::string, ApiError> messages_to_prompt(std::span<const ChatCompletionRequestMessage> messages) {
  if (messages.empty()) return std::unexpected(ApiError::bad_request("messages must not be empty"));
  std::size_t last_user = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (std::holds_alternative<ChatCompletionRequestUserMessage>(messages[i].value)) {
      last_user = i;
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += "<|im_start|>";
    out += message_role(messages[i]);
    out += '\n';
    out += message_text(messages[i]);
    if (i == last_user) out += " /no_think";
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

GenerateParams generate_params(const CreateChatCompletionRequest& request) {
  GenerateParams p;
  if (request.temperature) p.temperature = static_cast<double>(*request.temperature);
  if (request.top_p) p.top_p = static_cast<double>(*request.top_p);
  p.top_k = std::nullopt;
  if (request.max_completion_tokens) {
    p.sample_len = *request.max_completion_tokens;
  } else if (request.max_tokens) {
    p.sample_len = *request.max_tokens;
  } else {
    p.sample_len = DEFAULT_MAX_TOKENS;
  }
  p.repeat_last_n = 64;
  p.seed = request.seed ? static_cast<std::uint64_t>(*request.seed) : DEFAULT_SEED;
  p.repeat_penalty = 1.1f;
  return p;
}

namespace {

// The sampling values' ranges, as the OpenAI API has them: the sampler
// would take any finite value, but one outside these is a client's mistake
// better named than quietly turned into greedy or whole-vocabulary sampling.
std::optional<ApiError> out_of_range(const CreateChatCompletionRequest& request) {
  struct Bound {
    const char* name;
    std::optional<float> value;
    float low;
    bool low_included;
    float high;
    const char* range;
  };
  const Bound bounds[] = {
      {"temperature", request.temperature, 0.0f, true, 2.0f, "between 0 and 2"},
      {"top_p", request.top_p, 0.0f, false, 1.0f, "greater than 0 and at most 1"},
      {"presence_penalty", request.presence_penalty, -2.0f, true, 2.0f, "between -2 and 2"},
      {"frequency_penalty", request.frequency_penalty, -2.0f, true, 2.0f, "between -2 and 2"},
  };
  for (const auto& b : bounds) {
    if (!b.value) continue;
    const float v = *b.value;
    // Written so that a NaN fails too (a value past f32's range arrives as infinity).
    const bool in = (b.low_included ? v >= b.low : v > b.low) && v <= b.high;
    if (!in) return ApiError::bad_request(std::string(b.name) + " must be " + b.range);
  }
  return std::nullopt;
}

// A prompt the model has no room for, refused before any generation.
std::optional<ApiError> too_long(const AppState& state, std::string_view prompt) {
  const ChatEngine* engine = nullptr;
  {
    EngineSlot<ChatEngine>& slot = state.qwen();
    std::lock_guard lock(slot.mu);
    engine = slot.engine.get();
  }
  // Not loaded: the generation's own check answers.
  if (engine == nullptr) return std::nullopt;
  auto why = engine->refuse(prompt);
  if (!why) return std::nullopt;
  return ApiError::bad_request(std::move(*why));
}

// Past this a prompt is not tokenized for its length check on a network thread.
constexpr std::size_t kQuickPromptBytes = 4096;

// The handler; with `quick` it never waits: without a free permit it gives
// no answer.
std::optional<Response> completions(const AppState& state, const CreateChatCompletionRequest& request,
                                    const std::function<bool()>& gone, bool quick) {
  if (request.model != "default" && request.model != "qwen3-0.6b") {
    return error_response(ApiError::model_not_found(request.model));
  }
  if (auto bad = out_of_range(request)) return error_response(*bad);
  if (state.load_state() != LoadState::Ready) {
    return error_response(state.not_ready_error());
  }
  auto prompt = messages_to_prompt(request.messages);
  if (quick && prompt && prompt->size() > kQuickPromptBytes) return std::nullopt;
  std::optional<InferencePermit> free = quick ? state.try_inference_permit() : std::nullopt;
  if (quick && !free) return std::nullopt;
  auto permit = quick ? std::expected<InferencePermit, ApiError>(std::move(*free)) : state.acquire_inference_permit(gone);
  if (!permit) return error_response(permit.error());

  if (!prompt) return admitted_error(*permit, prompt.error());
  if (auto refused = too_long(state, *prompt)) return admitted_error(*permit, *refused);
  const GenerateParams params = generate_params(request);

  if (request.stream.value_or(false)) {
    // The generation goes on without the permit.
    Response r = start_stream(state, std::move(*prompt), params);
    permit->release();
    return r;
  }

  // The whole answer runs through the streaming call with a collecting
  // sink: the same text and counts, and a cancelled request stops at the
  // next piece.
  EngineSlot<ChatEngine>& slot = state.qwen();
  SlotJob<GenerateOutput> job = [&slot, prompt = std::move(*prompt),
                                 params](const std::function<bool()>& stop) -> std::expected<GenerateOutput, ApiError> {
    if (stop()) return std::unexpected(ApiError::client_gone());
    ChatEngine* engine = nullptr;
    {
      std::lock_guard lock(slot.mu);
      engine = slot.engine.get();
    }
    if (engine == nullptr) return std::unexpected(ApiError::service_unavailable("qwen model is not loaded"));
    GenerateOutput out;
    auto counts = engine->generate_streaming(prompt, params, [&](std::string_view piece) {
      out.text.append(piece);
      return !stop();
    });
    if (!counts) return std::unexpected(internal_error(counts.error()));
    out.prompt_tokens = counts->first;
    out.generated_tokens = counts->second;
    out.at_position_limit = counts->first + counts->second > engine->max_positions();
    return out;
  };
  auto result = run_on_slot(slot.worker, std::move(job), gone);
  if (!result && result.error().is_client_gone()) return error_response(result.error());
  if (!result) return admitted_error(*permit, result.error());

  auto completion =
      api::chat::build_completion_response(state.qwen_model_name(), strip_thinking(result->text),
                                static_cast<std::uint32_t>(result->prompt_tokens),
                                static_cast<std::uint32_t>(result->generated_tokens));
  if (result->at_position_limit) completion.choices.front().finish_reason = FinishReason::kLength;
  Response r = Response::json(200, dadid::json::write(completion));
  permit->release();
  return r;
}

}  // namespace

Response chat_completions(const AppState& state, const CreateChatCompletionRequest& request,
                          const std::function<bool()>& gone) {
  return *completions(state, request, gone, false);
}

Response route(const AppState& state, dadid::net::server::Request& request) {
  auto decoded = body::json_body(request.body, [](std::string_view b) { return decode_chat_request(b); });
  if (!decoded) return error_response(decoded.error());
  return chat_completions(state, *decoded, [&request] { return request.client_gone(); });
}

std::optional<Response> quick_route(const AppState& state, dadid::net::server::Request& request) {
  // A body that never names "stream" is not decoded twice.
  if (request.body.find("\"stream\"") == std::string::npos) return std::nullopt;
  auto decoded = body::json_body(request.body, [](std::string_view b) { return decode_chat_request(b); });
  if (!decoded || !decoded->stream.value_or(false)) return std::nullopt;
  return completions(state, *decoded, {}, true);
}

}  // namespace qx_slm::server::chat
