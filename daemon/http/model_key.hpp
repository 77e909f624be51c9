#pragma once

// The model credential over HTTP: GET, PUT and DELETE /model/key and POST
// /model/key/test for the hosted providers, PUT and DELETE
// /model/local-runtime for the local model server. The key is never part of
// an answer, an error or a log line. Errors are JSON text (error_answers.hpp);
// successes are generic JSON with sorted keys.

#include <expected>
#include <string>

#include "dadid_json/record.hpp"
#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/model/provider.hpp"

namespace dadid::daemon::http::model_key {

using net::server::Request;
using net::server::Response;

// Body of PUT /model/key and POST /model/key/test. Other keys are ignored.
struct ProviderKeyRequest {
  std::string provider;
  std::string key;  // absent reads as empty
  friend bool operator==(const ProviderKeyRequest&, const ProviderKeyRequest&) = default;
};
DADID_JSON_RECORD(ProviderKeyRequest);

// Body of PUT /model/local-runtime; any other key is refused.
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

// The declared pair, or 400: the provider first (trimmed, exact spelling,
// local-slm pointed at its own route), then the trimmed key's length.
std::expected<DeclaredPair, ErrorAnswer> validate_request(const ProviderKeyRequest& request);

// One live check of the key with its provider: accepted or rejected, or the
// failed check's answer (502 for the provider's fault).
std::expected<model::KeyCheck, ErrorAnswer> validate_declared_pair(const model::ModelApi& api,
                                                                   const DeclaredPair& pair);

Answer get_key(const AppState& state, Request& req);
Answer put_key(const AppState& state, Request& req, ProviderKeyRequest& body);
Answer test_key(const AppState& state, Request& req, ProviderKeyRequest& body);
Answer delete_key(const AppState& state, Request& req);
Answer put_local_runtime(const AppState& state, Request& req, LocalRuntimeRequest& body);
Answer delete_local_runtime(const AppState& state, Request& req);

}  // namespace dadid::daemon::http::model_key
