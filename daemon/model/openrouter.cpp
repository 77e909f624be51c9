/*
 * Scores and judges sessions through OpenRouter by handing a prepared request to the shared
 * chat-completions exchange. Both calls differ only in the exchange and time-out they choose, and
 * a failure goes back to the caller with no second attempt.
 */
#include "daemon/model/openrouter.hpp"

#include "daemon/model/model_api.hpp"

namespace dadid::daemon::model::openrouter {

// Built anew for each call, because the exchange moves the URL and headers out of it.
openai::ChatRequest chat_request(std::string_view base_url, std::string_view api_key) {
  return {openai::chat_url(base_url),
          {openai::bearer(api_key), {"HTTP-Referer", std::string(kReferer)}, {"X-Title", std::string(kTitle)}}};
}

Result<std::vector<store::TurnScore>> OpenRouterScorer::score_turns(const ModelHttpClient& client,
                                                                    std::string_view base_url,
                                                                    std::string_view api_key,
                                                                    std::span<const TurnInput> turns) const {
  // All turns are passed on; run_chat_scoring cuts them to its window.
  return openai::run_chat_scoring(client, chat_request(base_url, api_key), timeouts_.score, kOpenRouterModel,
                                  provider_id(), turns);
}

Result<protocol::ItemVerdicts> OpenRouterScorer::judge_session(const ModelHttpClient& client,
                                                               std::string_view base_url, std::string_view api_key,
                                                               std::span<const TurnInput> turns) const {
  return openai::run_chat_judge(client, chat_request(base_url, api_key), timeouts_.judge, kOpenRouterModel,
                                provider_id(), turns);
}

// The view stays valid because the endpoints are a static that lives until the program exits.
std::string_view OpenRouterScorer::default_base_url() const { return default_endpoints().openrouter; }

}  // namespace dadid::daemon::model::openrouter
