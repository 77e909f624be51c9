/*
 * Decides which base URL a model request goes to and remembers which local runtime origins may be
 * used. Copies of the API point at one State, so an origin marked or forgotten through one copy
 * changes the answer of the others. Hosted providers resolve from the endpoints, while a local-slm
 * credential resolves only if its address was marked earlier in this process. The set starts
 * empty, so after a restart an origin must be marked again.
 */
#include "daemon/model/model_api.hpp"

#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace dadid::daemon::model {

struct ModelApi::State {
  std::shared_ptr<const ModelHttpClient> client;
  ProviderEndpoints endpoints;
  // Held only for one insert, removal or lookup; never across a request.
  mutable std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string. Entries
  // match by exact text.
  std::set<std::string, std::less<>> verified_local_runtimes;
};

namespace {
constexpr std::string_view kNoLocalDefault =
    "local-slm has no default endpoint; activate a verified runtime through PUT /model/local-runtime";
}  // namespace

const ProviderEndpoints& default_endpoints() {
  // Built once, on the first call, and kept until the program exits, so callers may hold
  // references or string_views into it.
  static const ProviderEndpoints kDefaults{
      "https://api.anthropic.com",
      "https://api.openai.com",
      "https://openrouter.ai/api",
  };
  return kDefaults;
}

Result<std::shared_ptr<const ModelHttpClient>> ModelApi::client() {
  // A throwing constructor becomes a config error here, so callers handle one kind of failure. The
  // test constructor below does not go through this and lets the exception out.
  try {
    return std::shared_ptr<const ModelHttpClient>(std::make_shared<ModelHttpClient>());
  } catch (const std::exception& e) {
    return fail(DaemonError::config(fmt::format("build model http client: {}", e.what())));
  }
}

Result<ModelApi> ModelApi::for_provider(ModelProvider provider) {
  auto http = client();
  if (!http) return fail(http.error());
  // The provider matters only for this refusal; the hosted ones get the same state. A client that
  // can't be built is reported first.
  if (provider == ModelProvider::LocalSlm) return fail(DaemonError::config(std::string(kNoLocalDefault)));
  auto state = std::make_shared<State>();
  state->client = *std::move(http);
  state->endpoints = default_endpoints();
  return ModelApi(std::move(state));
}

ModelApi::ModelApi(TestEndpoints, ProviderEndpoints endpoints) : state_(std::make_shared<State>()) {
  state_->client = std::make_shared<ModelHttpClient>();
  state_->endpoints = std::move(endpoints);
}

const ModelHttpClient& ModelApi::http() const { return *state_->client; }

Result<std::string> ModelApi::default_base_url(ModelProvider provider) const {
  switch (provider) {
    case ModelProvider::Anthropic: return state_->endpoints.anthropic;
    case ModelProvider::OpenAi: return state_->endpoints.openai;
    case ModelProvider::OpenRouter: return state_->endpoints.openrouter;
    // Leaves the switch for the shared failure below. With no default label, compilers can warn
    // when a new provider lacks a case.
    case ModelProvider::LocalSlm: break;
  }
  return fail(DaemonError::config(std::string(kNoLocalDefault)));
}

Result<std::string> ModelApi::base_url_for_credential(const ModelCredential& credential) const {
  if (credential.provider != ModelProvider::LocalSlm) return default_base_url(credential.provider);
  if (!credential.local_runtime_base_url) {
    return fail(DaemonError::config("local-slm credential has no verified runtime base URL"));
  }
  const std::string& address = credential.local_runtime_base_url->text();
  {
    // The inner scope ends the lock before the error text is built.
    std::lock_guard lock(state_->mu);
    if (state_->verified_local_runtimes.contains(address)) return address;
  }
  return fail(DaemonError::config(
      "local-slm runtime origin has not been verified by this daemon process; re-activate it through PUT "
      "/model/local-runtime"));
}

void ModelApi::mark_local_runtime_verified(const LocalRuntimeBaseUrl& address) {
  std::lock_guard lock(state_->mu);
  state_->verified_local_runtimes.insert(address.text());
}

void ModelApi::forget_local_runtime(std::string_view address) {
  std::lock_guard lock(state_->mu);
  // An address that was never marked, or is already forgotten, is no error.
  if (auto it = state_->verified_local_runtimes.find(address); it != state_->verified_local_runtimes.end()) {
    state_->verified_local_runtimes.erase(it);
  }
}

}  // namespace dadid::daemon::model
