#pragma once

// The value shared by start-up, the HTTP state and the scoring worker: the
// model HTTP client, the providers' endpoints and the set of local runtime
// origins this process has verified. Copies share all three.

#include <memory>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/model/http.hpp"
#include "daemon/model/local_runtime.hpp"
#include "daemon/model/provider.hpp"

namespace dadid::daemon::model {

// Base URLs of the hosted providers (no trailing slash).
struct ProviderEndpoints {
  std::string anthropic;
  std::string openai;
  std::string openrouter;
};

// The built-in public endpoints; no configuration key or environment
// variable can change them.
const ProviderEndpoints& default_endpoints();

class ModelApi {
 public:
  // A new model HTTP client (20-second requests, redirects never followed).
  static Result<std::shared_ptr<const ModelHttpClient>> client();

  // Fails for local-slm, which has no default endpoint.
  static Result<ModelApi> for_provider(ModelProvider provider);

  // Tests only: the hosted providers' endpoints replaced (by a loopback mock).
  struct TestEndpoints {};
  ModelApi(TestEndpoints, ProviderEndpoints endpoints);

  const ModelHttpClient& http() const;

  // The provider's own base URL; local-slm fails (it has none).
  Result<std::string> default_base_url(ModelProvider provider) const;

  // Where to send the credential's requests: the hosted provider's base URL,
  // or the local runtime's address when this process has verified it.
  Result<std::string> base_url_for_credential(const ModelCredential& credential) const;

  void mark_local_runtime_verified(const LocalRuntimeBaseUrl& address);
  void forget_local_runtime(std::string_view address);

 private:
  struct State;
  explicit ModelApi(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dadid::daemon::model
