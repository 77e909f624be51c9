#include "daemon/config/model_provider.hpp"

#include <fmt/core.h>

namespace dadid::daemon::config {

std::string_view wire_string(ModelProvider provider) {
  switch (provider) {
    case ModelProvider::Anthropic: return "anthropic";
    case ModelProvider::OpenAi: return "openai";
    case ModelProvider::OpenRouter: return "openrouter";
    case ModelProvider::LocalSlm: return "local-slm";
  }
  return "anthropic";
}

std::expected<ModelProvider, std::string> model_provider_try_from(std::string_view text) {
  for (auto p : {ModelProvider::Anthropic, ModelProvider::OpenAi, ModelProvider::OpenRouter, ModelProvider::LocalSlm}) {
    if (text == wire_string(p)) return p;
  }
  return std::unexpected(
      fmt::format("unknown model provider '{}' (expected anthropic | openai | openrouter | local-slm)", text));
}

}  // namespace dadid::daemon::config
