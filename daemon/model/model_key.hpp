#pragma once

// The model credential as the developer manages it: read whether one is
// stored, set a hosted provider's key after one live check with the
// provider, check a key without storing it, remove the credential, and set
// or remove the local model server, whose origin must answer its readiness
// probe first. The key is never part of an answer, an error or a log line.
// Each operation takes the handles it uses (never null) and its decoded
// request, and gives its answer record or a DaemonError: the caller's
// mistakes are InvalidInput, the provider's (or the local server's) faults
// are Http, anything else is ours.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/model/provider.hpp"

namespace dadid::daemon::model_key {

using net::server::Request;

// What the reads and removals use: the key store, and how to forget a
// local server's verified origin when its credential goes.
struct StoreDeps {
  std::shared_ptr<model::ModelKeyStore> keys;
  std::function<void(std::string_view origin)> forget_local_runtime;
};

// What the live key check uses.
struct ApiDeps {
  model::ModelApi api;
};

// What the writes that check first use.
struct Deps {
  model::ModelApi api;
  std::shared_ptr<model::ModelKeyStore> keys;
};

// Body of the key writes and the key check. Other keys are ignored.
struct ProviderKeyRequest {
  std::string provider;
  std::string key;  // absent reads as empty
  friend bool operator==(const ProviderKeyRequest&, const ProviderKeyRequest&) = default;
};
DADID_JSON_RECORD(ProviderKeyRequest);

// Body of the local server's setting; any other key is refused.
struct LocalRuntimeRequest {
  std::string base_url;
  friend bool operator==(const LocalRuntimeRequest&, const LocalRuntimeRequest&) = default;
};
DADID_JSON_RECORD(LocalRuntimeRequest);

// A hosted provider and its trimmed key, as the request declared them.
struct DeclaredPair {
  model::ModelProvider provider = model::ModelProvider::Anthropic;
  std::string key;
};

// The declared pair, or InvalidInput: the provider first (trimmed, exact
// spelling, local-slm pointed at its own setting), then the trimmed key's
// length.
Result<DeclaredPair> validate_request(const ProviderKeyRequest& request);

// One live check of the key with its provider.
Result<model::KeyCheck> validate_declared_pair(const model::ModelApi& api, const DeclaredPair& pair);

// {"present": ..., "provider": ...}: the provider null when none is stored.
struct Presence {
  bool present = false;
  std::optional<model::ModelProvider> provider;
};
DADID_JSON_WRITE_RECORD(Presence);

struct ProviderAnswer {
  model::ModelProvider provider = model::ModelProvider::Anthropic;
};
DADID_JSON_WRITE_RECORD(ProviderAnswer);

// {"error"?, "ok"}: the error only for a rejected key.
struct CheckAnswer {
  std::optional<std::string> error;
  bool ok = false;
};
DADID_JSON_WRITE_RECORD(CheckAnswer);

Result<Presence> get_key(const StoreDeps& deps, const Request& req);
Result<ProviderAnswer> put_key(const Deps& deps, const Request& req, ProviderKeyRequest& body);
Result<CheckAnswer> test_key(const ApiDeps& deps, const Request& req, ProviderKeyRequest& body);
Result<Presence> delete_key(const StoreDeps& deps, const Request& req);
Result<ProviderAnswer> put_local_runtime(const Deps& deps, const Request& req, LocalRuntimeRequest& body);
Result<Presence> delete_local_runtime(const StoreDeps& deps, const Request& req);

}  // namespace dadid::daemon::model_key
