/*
 * Converts providers to and from their JSON text and checks an API key with one GET. The check
 * picks URL and headers by provider, boils the outcome down to one status number, with 0 for no
 * usable status, and then judges that number by the provider's rules.
 */
#include "daemon/model/provider.hpp"

#include <fmt/format.h>

#include "daemon/model/http.hpp"

namespace dadid::daemon::model {

// The target is assigned only after both steps succeed, so a failed read leaves the caller's value
// as it was.
bool ProviderCodec::read(json::Reader& r, ModelProvider& v) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto provider = model_provider_try_from(text);
  if (!provider) return r.fail(std::move(provider.error()));
  v = *provider;
  return true;
}

void ProviderCodec::write(std::string& out, ModelProvider v) { json::append_string(out, wire_string(v)); }

nlohmann::json ProviderCodec::to_value(ModelProvider v) { return std::string(wire_string(v)); }

namespace {
// Only the status matters; the body of a key check is never looked at.
constexpr std::size_t kKeyCheckBodyCap = 1024 * 1024;
}  // namespace

Result<KeyCheck> validate_key(ModelProvider provider, const ModelHttpClient& client, std::string_view base_url,
                              std::string_view key) {
  net::Request request;
  request.method = "GET";
  request.max_response_bytes = kKeyCheckBodyCap;
  // The paths below bring their own slash, so a base URL that ends in one would yield a double
  // slash.
  std::string url(base_url);
  switch (provider) {
    case ModelProvider::Anthropic:
      request.url = url + "/v1/models";
      request.headers = {{"x-api-key", std::string(key), true}, {"anthropic-version", std::string(kAnthropicVersion)}};
      break;
    case ModelProvider::OpenAi:
      request.url = url + "/v1/models";
      request.headers = {{"Authorization", fmt::format("Bearer {}", key), true}};
      break;
    case ModelProvider::OpenRouter:
      // OpenRouter's model list is public and answers 200 without a valid key, so the key's own
      // endpoint is asked instead.
      request.url = url + "/v1/key";
      request.headers = {{"Authorization", fmt::format("Bearer {}", key), true}};
      break;
    // No header is set here: the key plays no part in the local check.
    case ModelProvider::LocalSlm: request.url = url + "/health"; break;
  }

  const auto answer = client.send(std::move(request));
  long status = 0;
  if (answer) {
    status = answer->status;
  } else if (answer.error().kind == net::NetError::Kind::kBodyTooLarge && answer.error().status != 0) {
    // The status line came; a long body says nothing about the key.
    status = answer.error().status;
  }

  const std::string_view label = wire_string(provider);
  // Must come before the test for status 0, so that a local server that is down counts as a
  // rejection and not as an error.
  if (provider == ModelProvider::LocalSlm) return status == 200 ? KeyCheck::kAccepted : KeyCheck::kRejected;
  if (status == 0) return fail(DaemonError::http(fmt::format("{} validate transport: {}", label, answer.error().message)));
  if (status == 200) return KeyCheck::kAccepted;
  if (status == 401 || status == 403) return KeyCheck::kRejected;
  return fail(DaemonError::http(fmt::format("{} validate returned unexpected status {}", label, status)));
}

}  // namespace dadid::daemon::model
