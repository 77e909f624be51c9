#pragma once

// The chat-completions clients: the exchange, bodies and decoding, and one
// scorer for every provider that speaks the protocol (OpenAI, OpenRouter and
// the local model server), each a row.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_net/http_client.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/helm_judge.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/store/turn_score.hpp"

namespace dadid::daemon::model::openai {

using scoring::TurnInput;

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kOpenAiModel = "gpt-4o";

// A prepared POST to the chat-completions URL: the time-out and body are
// added by the exchange.
struct ChatRequest {
  std::string url;
  std::vector<net::Header> headers;
};

// base_url + "/v1/chat/completions", joined as they are.
std::string chat_url(std::string_view base_url);
// "Authorization: Bearer {key}", marked secret.
net::Header bearer(std::string_view api_key);

// model, max_tokens 8192, system + user messages, the forced scoring tool.
nlohmann::json chat_scoring_request_body(std::string_view model, std::span<const TurnInput> turns);
// model, max_tokens 4096, system + user messages, the forced judge tool.
nlohmann::json chat_judge_request_body(std::string_view model, std::span<const TurnInput> turns);

// The arguments text of the first call of `tool_name`. Failures:
// "{label} response decode: {error}" and
// "{label} response had no forced '{tool}' tool call (finish_reason: {reason}{note})".
Result<std::string> forced_tool_arguments(std::string_view label, std::string_view body, std::string_view tool_name);

// The scores of a chat answer; "{label} score tool arguments: {error}" when
// the arguments are not a score set.
Result<std::vector<store::TurnScore>> decode_chat_turn_scores(std::string_view label, std::string_view body);

// The scoring exchange over the newest 25 of `turns`.
Result<std::vector<store::TurnScore>> run_chat_scoring(const ModelHttpClient& client, ChatRequest request,
                                                       std::chrono::milliseconds timeout, std::string_view model,
                                                       std::string_view label, std::span<const TurnInput> turns);

// The judging exchange over all of `turns`.
Result<protocol::ItemVerdicts> run_chat_judge(const ModelHttpClient& client, ChatRequest request,
                                              std::chrono::milliseconds timeout, std::string_view model,
                                              std::string_view label, std::span<const TurnInput> turns);

// A provider that speaks the chat-completions protocol; one row each.
struct ChatProvider {
  std::string_view id;  // also leads every failure message
  std::string_view model;
  std::string_view (*default_base_url)();
  std::vector<net::Header> (*headers)(std::string_view api_key);
  // The judging exchange over the forced tool call: run_chat_judge, or
  // another wording of its failures.
  Result<protocol::ItemVerdicts> (*judge)(const ModelHttpClient& client, ChatRequest request,
                                          std::chrono::milliseconds timeout, std::string_view model,
                                          std::string_view label, std::span<const TurnInput> turns);
  // A second attempt, given the first one's failure; null where that failure
  // stands.
  Result<std::vector<store::TurnScore>> (*score_again)(const ModelHttpClient& client, std::string_view base_url,
                                                       const scoring::ProviderTimeouts& timeouts,
                                                       std::span<const TurnInput> turns, DaemonError first);
  Result<protocol::ItemVerdicts> (*judge_again)(const ModelHttpClient& client, std::string_view base_url,
                                                const scoring::ProviderTimeouts& timeouts,
                                                std::span<const TurnInput> turns, DaemonError first);
};

// "openai": gpt-4o with a bearer key.
extern const ChatProvider kOpenAi;
// "openrouter": openai/gpt-4o with a bearer key, HTTP-Referer and X-Title.
extern const ChatProvider kOpenRouter;

inline constexpr std::string_view kOpenRouterModel = "openai/gpt-4o";
inline constexpr std::string_view kOpenRouterReferer = "https://vudiri.dev";
inline constexpr std::string_view kOpenRouterTitle = "Vudiri Dadid";

// The client of one chat-completions provider row.
class ChatScorer : public scoring::TurnScorer, public helm_judge::SessionJudge {
 public:
  explicit ChatScorer(const ChatProvider& provider, scoring::ProviderTimeouts timeouts = {})
      : provider_(&provider), timeouts_(timeouts) {}

  Result<std::vector<store::TurnScore>> score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                    std::string_view api_key,
                                                    std::span<const TurnInput> turns) const override;
  Result<protocol::ItemVerdicts> judge_session(const ModelHttpClient& client, std::string_view base_url,
                                               std::string_view api_key,
                                               std::span<const TurnInput> turns) const override;
  std::string_view default_base_url() const override { return provider_->default_base_url(); }
  std::string_view provider_id() const override { return provider_->id; }
  std::string_view judge_model() const override { return provider_->model; }

 private:
  const ChatProvider* provider_;
  scoring::ProviderTimeouts timeouts_;
};

}  // namespace dadid::daemon::model::openai
