/*
 * Reads, checks, stores and removes the model credential. Both writes keep one order: validate the
 * body, ask the provider or local server over the network, and only then store, so a failed check
 * leaves the stored credential as it was. The hosted key operations share validate_request and
 * validate_declared_pair and differ in what they do with the verdict. The local runtime has two
 * parts to keep in step, its credential in the key store and its origin in the API's verified set.
 */
#include "daemon/model/model_key.hpp"

#include <mutex>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/model/local_runtime.hpp"

namespace dadid::daemon::model_key {

namespace {

namespace pj = ::dadid::json;

constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 512;

// The key is defaulted, not required, so a body without one still decodes and is then refused by
// the length check in validate_request.
constexpr auto kProviderKeyRequest =
    pj::record<ProviderKeyRequest>("ProviderKeyRequest", pj::required("provider", &ProviderKeyRequest::provider),
                                   pj::defaulted("key", &ProviderKeyRequest::key));
constexpr auto kLocalRuntimeRequest =
    pj::record<LocalRuntimeRequest>("LocalRuntimeRequest", pj::required("baseUrl", &LocalRuntimeRequest::base_url))
        .deny_unknown_fields();
constexpr auto kPresence = pj::record<Presence>("Presence", pj::required("present", &Presence::present),
                                                pj::optional("provider", &Presence::provider).write_null());
constexpr auto kProviderAnswer =
    pj::record<ProviderAnswer>("ProviderAnswer", pj::required("provider", &ProviderAnswer::provider));
constexpr auto kCheckAnswer =
    pj::record<CheckAnswer>("CheckAnswer", pj::optional("error", &CheckAnswer::error), pj::required("ok", &CheckAnswer::ok));

// Copies only the provider out of the credential, which keeps the key out of the answers built
// from it.
Presence presence_of(const std::optional<model::ModelCredential>& credential) {
  if (!credential) return Presence{};
  return Presence{true, credential->provider};
}

std::string key_rejected_text(model::ModelProvider provider) {
  return fmt::format("key rejected by {}", model::wire_string(provider));
}

}  // namespace

DADID_JSON_RECORD_IMPL(ProviderKeyRequest, kProviderKeyRequest)
DADID_JSON_RECORD_IMPL(LocalRuntimeRequest, kLocalRuntimeRequest)
DADID_JSON_WRITE_RECORD_IMPL(Presence, kPresence)
DADID_JSON_WRITE_RECORD_IMPL(ProviderAnswer, kProviderAnswer)
DADID_JSON_WRITE_RECORD_IMPL(CheckAnswer, kCheckAnswer)

Result<DeclaredPair> validate_request(const ProviderKeyRequest& request) {
  // Only surrounding white space is forgiven: " openai " matches, "OpenAI" does not.
  const std::string_view provider = trim_unicode(request.provider);
  DeclaredPair pair;
  if (provider == "anthropic") {
    pair.provider = model::ModelProvider::Anthropic;
  } else if (provider == "openai") {
    pair.provider = model::ModelProvider::OpenAi;
  } else if (provider == "openrouter") {
    pair.provider = model::ModelProvider::OpenRouter;
  } else if (provider == "local-slm") {
    return fail(DaemonError::invalid_input("local-slm requires PUT /model/local-runtime with a verified baseUrl"));
  } else {
    return fail(DaemonError::invalid_input(fmt::format(
        "unknown provider '{}' (expected anthropic | openai | openrouter | local-slm)", request.provider)));
  }
  const std::string_view key = trim_unicode(request.key);
  // Both bounds are inclusive and count bytes after trimming: 8 and 512 pass, 7 and 513 fail. The
  // message gives neither the key nor its length.
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) {
    return fail(DaemonError::invalid_input("key length out of bounds"));
  }
  // The trimmed key is a view into the request, so the pair takes its own copy.
  pair.key = std::string(key);
  return pair;
}

Result<model::KeyCheck> validate_declared_pair(const model::ModelApi& api, const DeclaredPair& pair) {
  // The base URL comes from the API value and not from default_endpoints, so replaced test
  // endpoints are honoured. A pair from validate_request is never local-slm, which would fail
  // here.
  DADID_ASSIGN_OR_RETURN(const auto base_url, api.default_base_url(pair.provider));
  return model::validate_key(pair.provider, api.http(), base_url, pair.key);
}

Result<Presence> get_key(const StoreDeps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto credential, deps.keys->get_credential());
  return presence_of(credential);
}

Result<ProviderAnswer> put_key(const Deps& deps, const Request&, ProviderKeyRequest& body) {
  DADID_ASSIGN_OR_RETURN(const auto pair, validate_request(body));
  DADID_ASSIGN_OR_RETURN(const auto check, validate_declared_pair(deps.api, pair));
  // A check that could not be completed has already returned its own error above; this is the
  // provider's refusal of the key, which counts as the caller's mistake.
  if (check == model::KeyCheck::kRejected) return fail(DaemonError::invalid_input(key_rejected_text(pair.provider)));
  DADID_TRY(deps.keys->set_credential(model::ModelCredential{pair.provider, pair.key, std::nullopt}));
  return ProviderAnswer{pair.provider};
}

Result<CheckAnswer> test_key(const ApiDeps& deps, const Request&, ProviderKeyRequest& body) {
  DADID_ASSIGN_OR_RETURN(const auto pair, validate_request(body));
  DADID_ASSIGN_OR_RETURN(const auto check, validate_declared_pair(deps.api, pair));
  CheckAnswer out;
  // Here a rejected key is a normal answer with ok false and an error text, where put_key fails
  // the request.
  out.ok = check == model::KeyCheck::kAccepted;
  if (check == model::KeyCheck::kRejected) out.error = key_rejected_text(pair.provider);
  return out;
}

Result<Presence> delete_key(const StoreDeps& deps, const Request&) {
  {
    // Serialised with the other credential writes.
    std::lock_guard lock(model::credential_mutation());
    DADID_TRY(deps.keys->remove());
  }
  return Presence{};
}

Result<ProviderAnswer> put_local_runtime(const Deps& deps, const Request&, LocalRuntimeRequest& body) {
  // The parser's own wording is not shown.
  const auto address = model::LocalRuntimeBaseUrl::parse(body.base_url);
  if (!address) return fail(DaemonError::invalid_input("baseUrl must be http://127.0.0.1:<1..65535>"));
  // Only a 200 from the server's readiness probe counts; no lock is held
  // while it answers.
  const auto probe = deps.api.http().get(address->text() + "/ready", {});
  // No answer and an answer other than 200 give the same message: a 503 or a 204 is refused, and
  // so is a 302, since the client does not follow redirects.
  if (!probe || probe->status != 200) return fail(DaemonError::http("local runtime is not ready"));
  // Copies of the API share the verified set.
  model::ModelApi api = deps.api;
  // Marked before the credential is stored: a reader that picks up the new credential at once must
  // find its origin verified, or base_url_for_credential would refuse it.
  api.mark_local_runtime_verified(*address);
  // The local credential has an empty key and carries the address instead.
  DADID_TRY(deps.keys->set_credential(model::ModelCredential{model::ModelProvider::LocalSlm, "", *address}));
  return ProviderAnswer{model::ModelProvider::LocalSlm};
}

Result<Presence> delete_local_runtime(const StoreDeps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto removed, deps.keys->delete_if_provider(model::ModelProvider::LocalSlm));
  if (removed) {
    // The address is taken from the removed credential, as the request names none. Once it is
    // forgotten, base_url_for_credential refuses it until the runtime is set again.
    if (removed->local_runtime_base_url) deps.forget_local_runtime(removed->local_runtime_base_url->text());
    return Presence{};
  }
  // Nothing was removed, so the answer tells what is stored now: with an OpenAI key in place it is
  // present true and provider openai.
  DADID_ASSIGN_OR_RETURN(const auto stored, deps.keys->get_credential());
  return presence_of(stored);
}

}  // namespace dadid::daemon::model_key
