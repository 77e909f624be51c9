#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"

namespace dadid::daemon::config {

// The outside model service that scores and judges sessions.
enum class ModelProvider : std::uint8_t { Anthropic, OpenAi, OpenRouter, LocalSlm };
constexpr auto json_enum(ModelProvider) {
  return json::enum_spec("ModelProvider", "anthropic", "openai", "openrouter", "local-slm");
}

// "anthropic", "openai", "openrouter", "local-slm": the form used in JSON,
// the configuration file and messages.
std::string_view wire_string(ModelProvider provider);

// Exact byte match against the four wire strings (no trimming, no case
// folding); otherwise the unrecognised-provider message.
std::expected<ModelProvider, std::string> model_provider_try_from(std::string_view text);

}  // namespace dadid::daemon::config
