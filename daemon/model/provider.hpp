#pragma once

// The model providers: three hosted APIs and the local model server. The
// enumeration itself sits in the configuration layer, which parses
// `model_provider`; the model layer adds its JSON form and the key check.

#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/error.hpp"
#include "daemon/config/model_provider.hpp"

namespace dadid::daemon::model {

class ModelHttpClient;

using config::ModelProvider;
using config::model_provider_try_from;
using config::wire_string;

inline constexpr ModelProvider kAllProviders[] = {ModelProvider::Anthropic, ModelProvider::OpenAi,
                                                  ModelProvider::OpenRouter, ModelProvider::LocalSlm};

// The header the Anthropic API requires on every request.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// JSON form: the wire string; reading refuses any other text with the
// unrecognised-provider message.
struct ProviderCodec {
  static bool read(json::Reader& r, ModelProvider& v);
  static void write(std::string& out, ModelProvider v);
  static nlohmann::json to_value(ModelProvider v);
};

enum class KeyCheck { kAccepted, kRejected };

// One GET that tells whether the provider accepts `key` (see the table in
// model_api.cpp): 200 accepts, 401/403 reject; for a hosted provider any
// other status or a transport failure is an Http error, for local-slm it is a
// rejection. The key is sent only over https or to a loopback host.
Result<KeyCheck> validate_key(ModelProvider provider, const ModelHttpClient& client, std::string_view base_url,
                              std::string_view key);

}  // namespace dadid::daemon::model
