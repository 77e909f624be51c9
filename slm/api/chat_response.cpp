/*
 * Builds the answers to a chat request and fixes how they look as JSON. The record tables set the
 * key order and what an empty optional becomes: a plain optional row leaves the key out, one with
 * write_null() writes null. For a whole answer, build_completion_response makes the id and time
 * itself; for a stream, the caller passes the same id, time and model to stream_chunk or
 * ContentChunkWriter. ContentChunkWriter cuts its fixed text out of a written stream_chunk, so it
 * follows the tables and depends on the delta's content key.
 */
#include "slm/api/chat_response.hpp"

#include <dadid_json/codec.hpp>
#include <dadid_json/writer.hpp>

#include <algorithm>
#include <array>
#include <random>

#include "slm/api/random_bytes.hpp"

namespace qx_slm::api {

namespace {

// Keys are written in row order, so end_index comes before start_index.
constexpr auto kCitedUrl = json::record<CitedUrl>(
    "CitedUrl", json::required("end_index", &CitedUrl::end_index), json::required("start_index", &CitedUrl::start_index),
    json::required("title", &CitedUrl::title), json::required("url", &CitedUrl::url));
constexpr auto kAnnotation = json::record<ReplyAnnotation>("ReplyAnnotation", json::required("type", &ReplyAnnotation::type),
                                                           json::required("url_citation", &ReplyAnnotation::url_citation));
constexpr auto kReplyAudio = json::record<ReplyAudio>(
    "ReplyAudio", json::required("id", &ReplyAudio::id), json::required("expires_at", &ReplyAudio::expires_at),
    json::required("data", &ReplyAudio::data), json::required("transcript", &ReplyAudio::transcript));
using Msg = ChatCompletionReplyMessage;
// Unset parts leave no key. A message from build_completion_response has content and role alone,
// and is written as {"content":"...","role":"assistant"}.
constexpr auto kReplyMessage = json::record<Msg>(
    "ChatCompletionReplyMessage", json::optional("content", &Msg::content), json::optional("refusal", &Msg::refusal),
    json::optional("tool_calls", &Msg::tool_calls), json::optional("annotations", &Msg::annotations),
    json::required("role", &Msg::role), json::optional("function_call", &Msg::function_call),
    json::optional("audio", &Msg::audio));
constexpr auto kTopLogprob = json::record<TopTokenLogprob>(
    "TopTokenLogprob", json::required("token", &TopTokenLogprob::token),
    json::required("logprob", &TopTokenLogprob::logprob), json::optional("bytes", &TopTokenLogprob::bytes).write_null());
// top_logprobs is a plain vector and required, so with no alternatives it is written as an empty
// array, while missing bytes become null.
constexpr auto kTokenLogprob = json::record<TokenLogprob>(
    "TokenLogprob", json::required("token", &TokenLogprob::token), json::required("logprob", &TokenLogprob::logprob),
    json::optional("bytes", &TokenLogprob::bytes).write_null(),
    json::required("top_logprobs", &TokenLogprob::top_logprobs));
constexpr auto kChoiceLogprobs = json::record<ChoiceLogprobs>(
    "ChoiceLogprobs", json::optional("content", &ChoiceLogprobs::content).write_null(),
    json::optional("refusal", &ChoiceLogprobs::refusal).write_null());
// An unset finish_reason or logprobs leaves no key here, and the same holds for the streamed
// choice in kChunkChoice.
constexpr auto kChoice = json::record<ChatCompletionChoice>(
    "ChatCompletionChoice", json::required("index", &ChatCompletionChoice::index),
    json::required("message", &ChatCompletionChoice::message),
    json::optional("finish_reason", &ChatCompletionChoice::finish_reason),
    json::optional("logprobs", &ChatCompletionChoice::logprobs));
constexpr auto kPromptCounts = json::record<PromptTokenCounts>(
    "PromptTokenCounts", json::optional("audio_tokens", &PromptTokenCounts::audio_tokens).write_null(),
    json::optional("cached_tokens", &PromptTokenCounts::cached_tokens).write_null());
using Counts = CompletionTokenCounts;
// Once this group is present its four keys are all written, null where unset. Whether the group
// appears at all is decided by its row in kUsage, which leaves it out when empty.
constexpr auto kCompletionCounts = json::record<Counts>(
    "CompletionTokenCounts",
    json::optional("accepted_prediction_tokens", &Counts::accepted_prediction_tokens).write_null(),
    json::optional("audio_tokens", &Counts::audio_tokens).write_null(),
    json::optional("reasoning_tokens", &Counts::reasoning_tokens).write_null(),
    json::optional("rejected_prediction_tokens", &Counts::rejected_prediction_tokens).write_null());
constexpr auto kUsage = json::record<CompletionUsage>(
    "CompletionUsage", json::required("prompt_tokens", &CompletionUsage::prompt_tokens),
    json::required("completion_tokens", &CompletionUsage::completion_tokens),
    json::required("total_tokens", &CompletionUsage::total_tokens),
    json::optional("prompt_tokens_details", &CompletionUsage::prompt_tokens_details),
    json::optional("completion_tokens_details", &CompletionUsage::completion_tokens_details));
// The null rules differ from kChunk: here an unset service_tier or system_fingerprint leaves no
// key, there it is written as null. An unset usage is null in both.
constexpr auto kCompletion = json::record<ChatCompletion>(
    "ChatCompletion", json::required("id", &ChatCompletion::id), json::required("choices", &ChatCompletion::choices),
    json::required("created", &ChatCompletion::created), json::required("model", &ChatCompletion::model),
    json::optional("service_tier", &ChatCompletion::service_tier),
    json::optional("system_fingerprint", &ChatCompletion::system_fingerprint),
    json::required("object", &ChatCompletion::object), json::optional("usage", &ChatCompletion::usage).write_null());
constexpr auto kFunctionDelta = json::record<FunctionCallDelta>(
    "FunctionCallDelta", json::optional("name", &FunctionCallDelta::name),
    json::optional("arguments", &FunctionCallDelta::arguments));
constexpr auto kToolCallDelta = json::record<ToolCallDelta>(
    "ToolCallDelta", json::required("index", &ToolCallDelta::index),
    json::optional("id", &ToolCallDelta::id).write_null(), json::optional("type", &ToolCallDelta::type).write_null(),
    json::optional("function", &ToolCallDelta::function).write_null());
using Delta = ChatCompletionChunkDelta;
// All five keys are written in every delta, so a piece with just text still carries four nulls.
// ContentChunkWriter searches for the content key in this output, so renaming that row or changing
// its form breaks the search.
constexpr auto kDelta = json::record<Delta>(
    "ChatCompletionChunkDelta", json::optional("content", &Delta::content).write_null(),
    json::optional("function_call", &Delta::function_call).write_null(),
    json::optional("tool_calls", &Delta::tool_calls).write_null(), json::optional("role", &Delta::role).write_null(),
    json::optional("refusal", &Delta::refusal).write_null());
constexpr auto kChunkChoice = json::record<ChatCompletionChunkChoice>(
    "ChatCompletionChunkChoice", json::required("index", &ChatCompletionChunkChoice::index),
    json::required("delta", &ChatCompletionChunkChoice::delta),
    json::optional("finish_reason", &ChatCompletionChunkChoice::finish_reason),
    json::optional("logprobs", &ChatCompletionChunkChoice::logprobs));
using Chunk = ChatCompletionChunk;
// The rows before the delta's content, id and the choice's index, hold no other content key, so
// the first one found in a written chunk is the delta's.
constexpr auto kChunk = json::record<Chunk>(
    "ChatCompletionChunk", json::required("id", &Chunk::id), json::required("choices", &Chunk::choices),
    json::required("created", &Chunk::created), json::required("model", &Chunk::model),
    json::optional("service_tier", &Chunk::service_tier).write_null(),
    json::optional("system_fingerprint", &Chunk::system_fingerprint).write_null(),
    json::required("object", &Chunk::object), json::optional("usage", &Chunk::usage).write_null());

}  // namespace

// Ties each table to its type's writer. Nested values go through their own type's table: a
// ChatCompletion writes its choices by kChoice and their messages by kReplyMessage.
DADID_JSON_WRITE_RECORD_IMPL(CitedUrl, kCitedUrl)
DADID_JSON_WRITE_RECORD_IMPL(ReplyAnnotation, kAnnotation)
DADID_JSON_WRITE_RECORD_IMPL(ReplyAudio, kReplyAudio)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionReplyMessage, kReplyMessage)
DADID_JSON_WRITE_RECORD_IMPL(TopTokenLogprob, kTopLogprob)
DADID_JSON_WRITE_RECORD_IMPL(TokenLogprob, kTokenLogprob)
DADID_JSON_WRITE_RECORD_IMPL(ChoiceLogprobs, kChoiceLogprobs)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionChoice, kChoice)
DADID_JSON_WRITE_RECORD_IMPL(PromptTokenCounts, kPromptCounts)
DADID_JSON_WRITE_RECORD_IMPL(CompletionTokenCounts, kCompletionCounts)
DADID_JSON_WRITE_RECORD_IMPL(CompletionUsage, kUsage)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletion, kCompletion)
DADID_JSON_WRITE_RECORD_IMPL(FunctionCallDelta, kFunctionDelta)
DADID_JSON_WRITE_RECORD_IMPL(ToolCallDelta, kToolCallDelta)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionChunkDelta, kDelta)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionChunkChoice, kChunkChoice)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionChunk, kChunk)

namespace chat {

// Fills 16 bytes at random, fixes the six version and variant bits, and writes them as lower-case
// hex. The result has 45 characters: 9 of prefix, 32 hex digits and 4 dashes.
std::string new_completion_id() {
  std::array<unsigned char, 16> b{};
  if (!random_bytes(b)) {
    // The generator could not be keyed; the kernel's is the same source one
    // step removed.
    std::random_device device;
    // One draw per byte, of which the low eight bits are kept.
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  // The high half becomes 4, the UUID version, and the low half stays random: 0xAB turns into
  // 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the UUID variant: 0xFF turns into 0xBF and 0x00 into 0x80, so this
  // group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  constexpr char kHex[] = "0123456789abcdef";
  std::string id = "chatcmpl-";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    // The high half goes first, so 0x4B is written as "4b".
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0xF]);
  }
  return id;
}

std::uint32_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Tested before the cast to unsigned, which would turn -1 into 4294967295 after the mask.
  if (seconds < 0) return 0;
  // The count wraps past 32 bits: 4294967296 seconds gives 0.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu);
}

// The content is moved into the message, while the model name is copied, so the result does not
// depend on the caller's view.
ChatCompletion build_completion_response(std::string_view model, std::string content, std::uint32_t prompt_tokens,
                                         std::uint32_t completion_tokens, std::chrono::system_clock::time_point now) {
  ChatCompletion out;
  out.id = new_completion_id();
  // The index keeps its default of 0, as this is the one choice.
  ChatCompletionChoice choice;
  choice.message.content = std::move(content);
  choice.message.role = Role::kAssistant;
  choice.finish_reason = FinishReason::kStop;
  out.choices.push_back(std::move(choice));
  out.created = unix_seconds(now);
  out.model = std::string(model);
  // A total past the 32-bit field stops at its largest value rather than wrap.
  const std::uint64_t total = std::uint64_t{prompt_tokens} + completion_tokens;
  // 12 and 30 tokens give 42; 4294967295 and 1 give 4294967295. The two counts themselves are kept
  // as passed. The empty braces leave both detail groups unset, so their keys are not written.
  out.usage = CompletionUsage{prompt_tokens, completion_tokens,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xFFFFFFFFu)), {}, {}};
  return out;
}

// Writes one sample chunk with empty content and splits it around that value. Id, time and model
// are fixed from then on, so a writer serves a single stream.
ContentChunkWriter::ContentChunkWriter(std::string_view id, std::uint32_t created, std::string_view model) {
  ChatCompletionChunkDelta empty;
  // Set to an empty string rather than left unset: unset content would be written as null, and the
  // search below looks for two quotes.
  empty.content = std::string();
  const std::string text = json::write(stream_chunk(id, created, model, std::move(empty), std::nullopt));
  // Quotes inside string values are escaped, so the key can only be the
  // delta's own.
  static constexpr std::string_view kKey = "\"content\":";
  // Matches the key, the colon and the empty value with no space between them, so it relies on
  // compact output from json::write.
  const auto at = text.find(std::string(kKey) + "\"\"");
  before_ = text.substr(0, at + kKey.size());
  // Skips the key and the two quotes of the empty value. From {"content":"","function_call":null
  // the first part ends at the colon and this one starts at the comma; the quotes must come from
  // json::append_string.
  after_ = text.substr(at + kKey.size() + 2);
}

// Adds to the end of `out` without clearing it, so several pieces can gather in one buffer. The
// fixed text has no finish reason; a closing piece needs stream_chunk.
void ContentChunkWriter::append(std::string& out, std::string_view content) const {
  out += before_;
  json::append_string(out, content);
  out += after_;
}

// Copies id and model, so the chunk may outlive the views passed in. Usage stays unset and is
// written as null.
ChatCompletionChunk stream_chunk(std::string_view id, std::uint32_t created, std::string_view model,
                                 ChatCompletionChunkDelta delta, std::optional<FinishReason> finish_reason) {
  ChatCompletionChunk out;
  out.id = std::string(id);
  out.created = created;
  out.model = std::string(model);
  // Index 0 for the one choice. The last value leaves logprobs unset, so its key is not written.
  out.choices.push_back(ChatCompletionChunkChoice{0, std::move(delta), finish_reason, std::nullopt});
  return out;
}

}  // namespace chat

}  // namespace qx_slm::api
