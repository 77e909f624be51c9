#pragma once

// The session-judging contract every provider shares: the fixed 12-item helm
// rubric, the system text and user prompt, the answer tool and its schema,
// and the decoding of the model's answer into one verdict per item.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/error.hpp"
#include "dadid_net/http_client.hpp"
#include "dadid_protocol/helm_rubric.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/scoring.hpp"

namespace dadid::daemon::model {
class ModelHttpClient;
}  // namespace dadid::daemon::model

namespace dadid::daemon::model::helm_judge {

using scoring::TurnInput;

struct RubricItemText {
  std::string_view id;  // "Q1" .. "Q12"
  std::string_view dimension;
  std::string_view question;
  std::string_view p_when;
  std::string_view n_when;
  std::string_view does_not_count;
  std::string_view na_when;
};

// In rubric order; "Q1" and "Q2" belong to D1, and so on up to D6.
extern const std::array<RubricItemText, 12> RUBRIC_ITEMS;

extern const std::string_view JUDGE_SYSTEM_PROMPT;
inline constexpr std::string_view JUDGE_TOOL_NAME = "record_helm_verdicts";
inline constexpr std::string_view JUDGE_TOOL_DESCRIPTION = "Record the Helm Rubric verdicts for this session.";
// Output budget of every judge request.
inline constexpr std::int64_t JUDGE_MAX_TOKENS = 4096;

// The user message of every judge request.
std::string render_judge_prompt(std::span<const TurnInput> turns);

// The judge tool's input schema, built anew on each call.
nlohmann::json judge_tool_input_schema();

// One verdict per rubric item, in rubric order, ids as in RUBRIC_ITEMS. Fails
// only when `input` is not an object; a missing or unreadable item is NA.
Result<protocol::ItemVerdicts> decode_verdicts(const nlohmann::json& input);

// A chat-completions answer as the chat clients read it. Unlisted members are
// skipped, a member given twice is refused, and "tool_calls": null is refused.
struct ChatToolFunction {
  std::string name;
  std::string arguments;  // the tool input as JSON text
};
struct ChatToolCall {
  ChatToolFunction function;
};
struct ChatMessage {
  std::vector<ChatToolCall> tool_calls;
};
struct ChatChoice {
  ChatMessage message;
  std::optional<std::string> finish_reason;
};
struct ChatResponse {
  std::vector<ChatChoice> choices;
};

// The whole body, nothing but white space after it.
std::expected<ChatResponse, json::DecodeError> read_chat_response(std::string_view body);

// The first choice's finish reason, or "unknown".
std::string finish_reason_of(const ChatResponse& response);

// The arguments of the first call of `tool_name`, over all choices in order.
const std::string* find_tool_arguments(const ChatResponse& response, std::string_view tool_name);

// Reads a whole chat-completions body whose forced "record_helm_verdicts" call
// carries the verdicts; `label` leads the messages.
Result<protocol::ItemVerdicts> decode_chat_helm_verdicts(std::string_view label, std::string_view body);

// Judges through a chat-completions endpoint that is asked to call the judge
// tool (the local model server's first attempt): one POST of the chat judge
// body to `url`, then decode_chat_helm_verdicts. Failures read
// "{label} helm judge transport|returned status|read body|body exceeds ...".
Result<protocol::ItemVerdicts> run_chat_helm_judge(const ModelHttpClient& client, std::string url,
                                                   std::vector<net::Header> headers,
                                                   std::chrono::milliseconds timeout, std::string_view model,
                                                   std::string_view label, std::span<const TurnInput> turns);

// Judges the turns of one session through one provider. Implementations are
// stateless; nothing is retried.
class SessionJudge {
 public:
  virtual ~SessionJudge() = default;
  virtual Result<protocol::ItemVerdicts> judge_session(const ModelHttpClient& client, std::string_view base_url,
                                                       std::string_view api_key,
                                                       std::span<const TurnInput> turns) const = 0;
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view judge_model() const = 0;
};

}  // namespace dadid::daemon::model::helm_judge
