/*
 * Reads, checks, stores and removes the one model credential. A hosted key passes through
 * validate_request and then a live check with its provider before put_key stores it; a local
 * runtime has to answer its readiness probe before its address is stored. The handlers fetch what
 * they need from the state first, through require_api and require_store, so a missing part is
 * reported before the body is judged. Successful answers name the provider or say whether a
 * credential is present.
 */
#include "daemon/http/model_key.hpp"

#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/local_runtime.hpp"

namespace dadid::daemon::http::model_key {

namespace {

// Both bounds are inclusive and count bytes of the trimmed key, not characters.
constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 512;

// An absent key parses and is caught later by the length check, so it gets the same 400 as a key
// that is too short.
constexpr auto kProviderKeyRequest =
    json::record<ProviderKeyRequest>("ProviderKeyRequest", json::required("provider", &ProviderKeyRequest::provider),
                                     json::defaulted("key", &ProviderKeyRequest::key));

constexpr auto kLocalRuntimeRequest =
    json::record<LocalRuntimeRequest>("LocalRuntimeRequest", json::required("baseUrl", &LocalRuntimeRequest::base_url))
        .deny_unknown_fields();

Response json_answer(const nlohmann::json& body) { return Response::json(200, json::write_value(body)); }

// {"present": ..., "provider": ...} of a stored credential or of none.
Response presence(const std::optional<model::ModelCredential>& credential) {
  nlohmann::json body = nlohmann::json::object();
  body["present"] = credential.has_value();
  // The provider is null when there is no credential, so the field is present either way.
  body["provider"] = credential ? nlohmann::json(std::string(model::wire_string(credential->provider))) : nullptr;
  return json_answer(body);
}

Response provider_answer(model::ModelProvider provider) {
  nlohmann::json body = nlohmann::json::object();
  body["provider"] = std::string(model::wire_string(provider));
  return json_answer(body);
}

std::string rejected_text(model::ModelProvider provider) {
  return fmt::format("key rejected by {}", model::wire_string(provider));
}

}  // namespace

DADID_JSON_RECORD_IMPL(ProviderKeyRequest, kProviderKeyRequest)
DADID_JSON_RECORD_IMPL(LocalRuntimeRequest, kLocalRuntimeRequest)

std::expected<DeclaredPair, ErrorAnswer> validate_request(const ProviderKeyRequest& request) {
  const std::string_view provider = trim_unicode(request.provider);
  DeclaredPair pair;
  if (provider == "anthropic") {
    pair.provider = model::ModelProvider::Anthropic;
  } else if (provider == "openai") {
    pair.provider = model::ModelProvider::OpenAi;
  } else if (provider == "openrouter") {
    pair.provider = model::ModelProvider::OpenRouter;
  } else if (provider == "local-slm") {
    // Refused here because DeclaredPair has no room for an address; put_local_runtime is where one
    // is parsed and probed.
    return std::unexpected(ErrorAnswer::bad_request("local-slm requires PUT /model/local-runtime with a verified baseUrl"));
  } else {
    // The message quotes the provider as sent, with any surrounding space, although the comparison
    // used the trimmed text.
    return std::unexpected(ErrorAnswer::bad_request(fmt::format(
        "unknown provider '{}' (expected anthropic | openai | openrouter | local-slm)", request.provider)));
  }
  const std::string_view key = trim_unicode(request.key);
  // Seven letters with two spaces on each side are 11 bytes as sent but 7 once trimmed, and are
  // refused; 8 and 512 bytes both pass.
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) {
    return std::unexpected(ErrorAnswer::bad_request("key length out of bounds"));
  }
  pair.key = std::string(key);
  return pair;
}

std::expected<model::KeyCheck, ErrorAnswer> validate_declared_pair(const model::ModelApi& api,
                                                                   const DeclaredPair& pair) {
  DADID_ASSIGN_OR_RETURN(const auto base_url, or_mapped(api.default_base_url(pair.provider)));
  return or_mapped(model::validate_key(pair.provider, api.http(), base_url, pair.key));
}

Answer get_key(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  DADID_ASSIGN_OR_RETURN(const auto credential, or_mapped(keys->get_credential()));
  return presence(credential);
}

Answer put_key(const AppState& state, Request&, ProviderKeyRequest& body) {
  // The order matters: the write comes last, so a key that is malformed, rejected or could not be
  // checked leaves the stored credential as it was.
  DADID_ASSIGN_OR_RETURN(const auto api, require_api(state));
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  DADID_ASSIGN_OR_RETURN(const auto pair, validate_request(body));
  DADID_ASSIGN_OR_RETURN(const auto check, validate_declared_pair(api, pair));
  if (check == model::KeyCheck::kRejected) return std::unexpected(ErrorAnswer::bad_request(rejected_text(pair.provider)));
  // The last field is the local runtime's address, which a hosted provider does not have.
  DADID_TRY(or_mapped(keys->set_credential(model::ModelCredential{pair.provider, pair.key, std::nullopt})));
  return provider_answer(pair.provider);
}

Answer test_key(const AppState& state, Request&, ProviderKeyRequest& body) {
  DADID_ASSIGN_OR_RETURN(const auto api, require_api(state));
  DADID_ASSIGN_OR_RETURN(const auto pair, validate_request(body));
  DADID_ASSIGN_OR_RETURN(const auto check, validate_declared_pair(api, pair));
  nlohmann::json answer = nlohmann::json::object();
  // A rejected key is a successful test with ok false and status 200, where put_key answers 400. A
  // check that could not be made still leaves as an error above. Nothing is stored, so no key
  // store is asked for.
  answer["ok"] = check == model::KeyCheck::kAccepted;
  if (check == model::KeyCheck::kRejected) answer["error"] = rejected_text(pair.provider);
  return json_answer(answer);
}

Answer delete_key(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  {
    // Serialised with the other credential writes.
    std::lock_guard lock(model::credential_mutation());
    DADID_TRY(or_mapped(keys->remove()));
  }
  return presence(std::nullopt);
}

Answer put_local_runtime(const AppState& state, Request&, LocalRuntimeRequest& body) {
  DADID_ASSIGN_OR_RETURN(auto api, require_api(state));
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  // The parser's own wording is not shown.
  DADID_ASSIGN_OR_RETURN(const auto address, or_answer(model::LocalRuntimeBaseUrl::parse(body.base_url), [](const auto&) {
    return ErrorAnswer::bad_request("baseUrl must be http://127.0.0.1:<1..65535>");
  }));
  // Only a 200 from the server's readiness probe counts; no lock is held
  // while it answers.
  const auto probe = api.http().get(address.text() + "/ready", {});
  // A failed connection and a status other than 200 get the same 502, and neither touches the
  // stored credential.
  if (!probe || probe->status != 200) return std::unexpected(ErrorAnswer::json_text(502, "local runtime is not ready"));
  // Marked before the credential is written, so whoever reads the new credential finds its address
  // already verified.
  api.mark_local_runtime_verified(address);
  DADID_TRY(or_mapped(keys->set_credential(model::ModelCredential{model::ModelProvider::LocalSlm, "", address})));
  return provider_answer(model::ModelProvider::LocalSlm);
}

Answer delete_local_runtime(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  // The provider test and the removal are one call, so a hosted key is left in place. The removed
  // credential comes back because its address is needed below.
  DADID_ASSIGN_OR_RETURN(const auto removed, or_mapped(keys->delete_if_provider(model::ModelProvider::LocalSlm)));
  if (removed) {
    if (state.model_api && removed->local_runtime_base_url) {
      // Copies share the verified set.
      model::ModelApi api = *state.model_api;
      // Dropped from the verified set along with the credential, so the address has to pass the
      // probe in put_local_runtime to be marked there again.
      api.forget_local_runtime(removed->local_runtime_base_url->text());
    }
    return presence(std::nullopt);
  }
  // Nothing was removed, so the answer tells what is stored now: with a hosted key in place, this
  // delete answers present true.
  DADID_ASSIGN_OR_RETURN(const auto stored, or_mapped(keys->get_credential()));
  return presence(stored);
}

}  // namespace dadid::daemon::http::model_key
