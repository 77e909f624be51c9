#pragma once

// What the server writes in answer to a chat request: the whole completion
// and the pieces of a streamed one, with their fixed key orders and null
// rules, and the two constructors the chat route uses.

#include "slm/api/chat_request.hpp"
#include "slm/api/content_parts.hpp"

#include <dadid_json/record.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx_slm::api {

enum class Role { kSystem, kUser, kAssistant, kTool, kFunction };
constexpr auto json_enum(Role) { return json::enum_spec("Role", "system", "user", "assistant", "tool", "function"); }
enum class FinishReason { kStop, kLength, kToolCalls, kContentFilter, kFunctionCall };
constexpr auto json_enum(FinishReason) {
  return json::enum_spec("FinishReason", "stop", "length", "tool_calls", "content_filter", "function_call");
}
enum class ToolCallType { kFunction };
constexpr auto json_enum(ToolCallType) { return json::enum_spec("ToolCallType", "function"); }

struct CitedUrl {
  std::uint32_t end_index = 0;
  std::uint32_t start_index = 0;
  std::string title;
  std::string url;
};
DADID_JSON_WRITE_RECORD(CitedUrl);

struct ReplyAnnotation {
  std::string type = "url_citation";
  CitedUrl url_citation;
};
DADID_JSON_WRITE_RECORD(ReplyAnnotation);

struct ReplyAudio {
  std::string id;
  std::uint64_t expires_at = 0;
  std::string data;
  std::string transcript;
};
DADID_JSON_WRITE_RECORD(ReplyAudio);

struct ChatCompletionReplyMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<std::vector<ChatCompletionMessageToolCalls>> tool_calls;
  std::optional<std::vector<ReplyAnnotation>> annotations;
  Role role = Role::kAssistant;
  std::optional<FunctionCall> function_call;
  std::optional<ReplyAudio> audio;
};
DADID_JSON_WRITE_RECORD(ChatCompletionReplyMessage);

struct TopTokenLogprob {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};
DADID_JSON_WRITE_RECORD(TopTokenLogprob);

struct TokenLogprob {
  std::string token;
  float logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<TopTokenLogprob> top_logprobs;
};
DADID_JSON_WRITE_RECORD(TokenLogprob);

struct ChoiceLogprobs {
  std::optional<std::vector<TokenLogprob>> content;
  std::optional<std::vector<TokenLogprob>> refusal;
};
DADID_JSON_WRITE_RECORD(ChoiceLogprobs);

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatCompletionReplyMessage message;
  std::optional<FinishReason> finish_reason;
  std::optional<ChoiceLogprobs> logprobs;
};
DADID_JSON_WRITE_RECORD(ChatCompletionChoice);

struct PromptTokenCounts {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cached_tokens;
};
DADID_JSON_WRITE_RECORD(PromptTokenCounts);

struct CompletionTokenCounts {
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
};
DADID_JSON_WRITE_RECORD(CompletionTokenCounts);

struct CompletionUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<PromptTokenCounts> prompt_tokens_details;
  std::optional<CompletionTokenCounts> completion_tokens_details;
};
DADID_JSON_WRITE_RECORD(CompletionUsage);

struct ChatCompletion {
  std::string id;
  std::vector<ChatCompletionChoice> choices;
  std::uint32_t created = 0;
  std::string model;
  std::optional<ServiceTier> service_tier;
  std::optional<std::string> system_fingerprint;
  std::string object = "chat.completion";
  std::optional<CompletionUsage> usage;
};
DADID_JSON_WRITE_RECORD(ChatCompletion);

struct FunctionCallDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
DADID_JSON_WRITE_RECORD(FunctionCallDelta);

struct ToolCallDelta {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<ToolCallType> type;
  std::optional<FunctionCallDelta> function;
};
DADID_JSON_WRITE_RECORD(ToolCallDelta);

struct ChatCompletionChunkDelta {
  std::optional<std::string> content;
  std::optional<FunctionCallDelta> function_call;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
  std::optional<Role> role;
  std::optional<std::string> refusal;
};
DADID_JSON_WRITE_RECORD(ChatCompletionChunkDelta);

struct ChatCompletionChunkChoice {
  std::uint32_t index = 0;
  ChatCompletionChunkDelta delta;
  std::optional<FinishReason> finish_reason;
  std::optional<ChoiceLogprobs> logprobs;
};
DADID_JSON_WRITE_RECORD(ChatCompletionChunkChoice);

struct ChatCompletionChunk {
  std::string id;
  std::vector<ChatCompletionChunkChoice> choices;
  std::uint32_t created = 0;
  std::string model;
  std::optional<ServiceTier> service_tier;
  std::optional<std::string> system_fingerprint;
  std::string object = "chat.completion.chunk";
  std::optional<CompletionUsage> usage;
};
DADID_JSON_WRITE_RECORD(ChatCompletionChunk);

namespace chat {

// "chatcmpl-" and a new UUID version 4 from the system's random source.
std::string new_completion_id();

// Whole seconds since the Unix epoch, low 32 bits; 0 before the epoch.
std::uint32_t unix_seconds(std::chrono::system_clock::time_point now);

// The whole answer: a new id, one choice with the content as the assistant's
// message and finish reason "stop", usage with the total. `now` is the
// clock reading for `created`.
ChatCompletion build_completion_response(std::string_view model, std::string content, std::uint32_t prompt_tokens,
                                         std::uint32_t completion_tokens,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One piece of a stream: one choice with the delta and finish reason.
ChatCompletionChunk stream_chunk(std::string_view id, std::uint32_t created, std::string_view model,
                                 ChatCompletionChunkDelta delta, std::optional<FinishReason> finish_reason);

// Writes the text of a stream's content pieces, byte for byte what
// `json::write(stream_chunk(id, created, model, {.content = text}, {}))`
// gives, without building a chunk per piece: the text around the content is
// made once.
class ContentChunkWriter {
 public:
  ContentChunkWriter(std::string_view id, std::uint32_t created, std::string_view model);
  void append(std::string& out, std::string_view content) const;

 private:
  std::string before_;
  std::string after_;
};

}  // namespace chat

}  // namespace qx_slm::api
