#pragma once

// The one request/answer step every provider client shares: POST a JSON body,
// demand status 200, read the answer as UTF-8 text and hold it to a cap. The
// messages start with the caller's prefix ("anthropic score", "openai helm
// judge", ...).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/base/error.hpp"
#include "daemon/model/http.hpp"

namespace dadid::daemon::model {

// The largest answer body the provider clients decode, inclusive.
inline constexpr std::size_t kResponseBodyCap = 262'144;

// Where an exchange stopped, for callers that treat the steps differently.
struct ExchangeFailure {
  enum class Stage { kTransport, kStatus, kReadBody, kBodyCap };
  Stage stage = Stage::kTransport;
  DaemonError error;
};

// One POST to `url` with `body` written compactly (keys in byte order).
// Failures, each a DaemonError of kind Http:
//   "{prefix} transport: {error}"        nothing (or no head) came back
//   "{prefix} returned status {code}"    any status but 200; the body is not used
//   "{prefix} read body: {error}"        the head came but the body did not
//   "{prefix} body exceeds {cap}-byte cap: {length} bytes"
// The body is decoded as UTF-8 with U+FFFD for bad bytes; the decoded length
// is what meets the cap.
Result<std::string> post_json_exchange(const ModelHttpClient& client, std::string url,
                                       std::vector<net::Header> headers, const nlohmann::json& body,
                                       std::chrono::milliseconds timeout, std::string_view prefix,
                                       std::size_t cap = kResponseBodyCap);

// As post_json_exchange, telling the failing step. Without a cap (nullopt)
// the client's hard ceiling still bounds the read, and a longer body is a
// read failure.
std::expected<std::string, ExchangeFailure> exchange_json(const ModelHttpClient& client, std::string url,
                                                          std::vector<net::Header> headers,
                                                          const nlohmann::json& body,
                                                          std::chrono::milliseconds timeout, std::string_view prefix,
                                                          std::optional<std::size_t> cap);

}  // namespace dadid::daemon::model
