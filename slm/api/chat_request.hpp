#pragma once

// The body of POST /v1/chat/completions: all 34 fields of the OpenAI-style
// chat request, every one validated, although the chat route acts on eight.

#include "slm/api/chat_options.hpp"
#include "slm/api/messages.hpp"
#include "slm/api/tools.hpp"

#include <dadid_json/error.hpp>
#include <dadid_json/record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx_slm::api {

enum class ResponseModalities { kText, kAudio };
constexpr auto json_enum(ResponseModalities) { return json::enum_spec("ResponseModalities", "text", "audio"); }
enum class Verbosity { kLow, kMedium, kHigh };
constexpr auto json_enum(Verbosity) { return json::enum_spec("Verbosity", "low", "medium", "high"); }
enum class ReasoningEffort { kNone, kMinimal, kLow, kMedium, kHigh, kXhigh };
constexpr auto json_enum(ReasoningEffort) {
  return json::enum_spec("ReasoningEffort", "none", "minimal", "low", "medium", "high", "xhigh");
}
enum class ServiceTier { kAuto, kDefault, kFlex, kScale, kPriority };
constexpr auto json_enum(ServiceTier) {
  return json::enum_spec("ServiceTier", "auto", "default", "flex", "scale", "priority");
}

struct CreateChatCompletionRequest {
  std::vector<ChatCompletionRequestMessage> messages;
  std::string model;
  std::optional<std::vector<ResponseModalities>> modalities;
  std::optional<Verbosity> verbosity;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::uint32_t> max_completion_tokens;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<WebSearchOptions> web_search_options;
  std::optional<std::uint8_t> top_logprobs;
  std::optional<ResponseFormat> response_format;
  std::optional<ChatCompletionAudio> audio;
  std::optional<bool> store;
  std::optional<bool> stream;
  std::optional<StopConfiguration> stop;
  // A key given twice keeps its later value.
  std::optional<std::map<std::string, std::int8_t>> logit_bias;
  std::optional<bool> logprobs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint8_t> n;
  std::optional<PredictionContent> prediction;
  std::optional<std::int64_t> seed;
  std::optional<ChatCompletionStreamOptions> stream_options;
  std::optional<ServiceTier> service_tier;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::vector<ChatCompletionTools>> tools;
  std::optional<ChatCompletionToolChoiceOption> tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> user;
  std::optional<std::string> safety_identifier;
  std::optional<std::string> prompt_cache_key;
  std::optional<ChatCompletionFunctionCall> function_call;
  std::optional<std::vector<ChatCompletionFunctions>> functions;
  std::optional<nlohmann::json> metadata;
};
DADID_JSON_READ_RECORD(CreateChatCompletionRequest);

// Decodes a whole request body: one value, keyed or positional, with only
// whitespace after it. The error's text() is the reader's message with its
// line and column.
std::expected<CreateChatCompletionRequest, json::DecodeError> decode_chat_request(std::string_view body);

}  // namespace qx_slm::api
