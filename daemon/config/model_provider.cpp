/*
 * Converts providers to and from the names declared in `json_enum`; the error text spells those
 * four names by hand, so a new provider needs adding there too.
 */
#include "daemon/config/model_provider.hpp"

#include <fmt/core.h>

namespace dadid::daemon::config {

std::string_view wire_string(ModelProvider provider) { return json::to_wire(provider); }

std::expected<ModelProvider, std::string> model_provider_try_from(std::string_view text) {
  if (const auto p = json::from_wire<ModelProvider>(text)) return *p;
  return std::unexpected(
      fmt::format("unknown model provider '{}' (expected anthropic | openai | openrouter | local-slm)", text));
}

}  // namespace dadid::daemon::config
