/*
 * Fixes what sets OpenRouter apart from a plain chat-completions call and declares a client that
 * is both turn scorer and session judge. Endpoint, key and turns arrive with each scoring or
 * judging call, so an object carries nothing but its time-outs.
 */
#pragma once

// The OpenRouter client: the chat-completions exchange of the openai module
// with OpenRouter's headers, model name and endpoint.

#include <span>
#include <string_view>
#include <vector>

#include "daemon/model/openai.hpp"

namespace dadid::daemon::model::openrouter {

using scoring::TurnInput;

// OpenRouter names a model with its vendor in front, so the prefix must stay; the bare name is the
// spelling of the vendor's own API.
inline constexpr std::string_view kOpenRouterModel = "openai/gpt-4o";
// OpenRouter reads the referer and title to attribute traffic to an application; they take no part
// in authentication.
inline constexpr std::string_view kReferer = "https://vudiri.dev";
inline constexpr std::string_view kTitle = "Vudiri Dadid";

// URL and the headers Authorization (secret), HTTP-Referer and X-Title.
openai::ChatRequest chat_request(std::string_view base_url, std::string_view api_key);

class OpenRouterScorer final : public scoring::TurnScorer, public helm_judge::SessionJudge {
 public:
  explicit OpenRouterScorer(scoring::ProviderTimeouts timeouts = {}) : timeouts_(timeouts) {}

  Result<std::vector<store::TurnScore>> score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                    std::string_view api_key,
                                                    std::span<const TurnInput> turns) const override;
  Result<protocol::ItemVerdicts> judge_session(const ModelHttpClient& client, std::string_view base_url,
                                               std::string_view api_key,
                                               std::span<const TurnInput> turns) const override;
  std::string_view default_base_url() const override;
  std::string_view provider_id() const override { return "openrouter"; }
  std::string_view judge_model() const override { return kOpenRouterModel; }

 private:
  scoring::ProviderTimeouts timeouts_;
};

}  // namespace dadid::daemon::model::openrouter
