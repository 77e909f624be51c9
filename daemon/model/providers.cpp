/*
 * Maps a provider to a newly made client and hands it out through either the scoring or the
 * judging interface. Both entry points share one template, so a provider cannot get different
 * clients for the two jobs.
 */
#include "daemon/model/providers.hpp"

#include "daemon/model/anthropic.hpp"
#include "daemon/model/local_slm.hpp"
#include "daemon/model/openai.hpp"

namespace dadid::daemon::model {

namespace {

template <class Interface>
std::unique_ptr<Interface> client_of(ModelProvider provider, scoring::ProviderTimeouts timeouts) {
  switch (provider) {
    case ModelProvider::Anthropic: return std::make_unique<anthropic::AnthropicScorer>(timeouts);
    case ModelProvider::OpenAi:
      return std::make_unique<openai::ChatScorer>(openai::kOpenAi, timeouts);
    case ModelProvider::OpenRouter:
      return std::make_unique<openai::ChatScorer>(openai::kOpenRouter, timeouts);
    case ModelProvider::LocalSlm: break;
  }
  // The local case leaves the switch to end up here, which also gives a value outside the
  // enumerators a client instead of a null pointer.
  return std::make_unique<openai::ChatScorer>(local_slm::kLocalSlm, timeouts);
}

}  // namespace

std::unique_ptr<scoring::TurnScorer> scorer(ModelProvider provider, scoring::ProviderTimeouts timeouts) {
  return client_of<scoring::TurnScorer>(provider, timeouts);
}

std::unique_ptr<helm_judge::SessionJudge> judge(ModelProvider provider, scoring::ProviderTimeouts timeouts) {
  return client_of<helm_judge::SessionJudge>(provider, timeouts);
}

}  // namespace dadid::daemon::model
