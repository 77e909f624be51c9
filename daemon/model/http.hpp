#pragma once

// The model layer's use of the one outbound HTTP client: key checks, local
// runtime probes and every scoring, judging and extraction call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "dadid_net/http_client.hpp"

namespace dadid::daemon::model {

// An answer read under a cap: at most cap + 1 bytes of the body are kept, but
// every byte is counted, so "exceeds ... cap: {length} bytes" can name the
// true length while memory stays bounded.
struct CappedResponse {
  long status = 0;
  std::string body;         // the first min(length, cap + 1) bytes
  std::uint64_t length = 0;  // every byte of the body
  std::vector<net::Header> headers;

  bool over_cap(std::size_t cap) const { return length > cap; }
};

class ModelHttpClient {
 public:
  // Total time of one request unless the request sets its own.
  static constexpr std::chrono::milliseconds kDefaultTimeout{20'000};
  // Reads without a cap of their own stop here (a read failure).
  static constexpr std::size_t kResponseCeiling = 64u * 1024 * 1024;

  ModelHttpClient();

  // Sends one request. Refused before a byte is sent: a header name or value
  // with a control byte (CR, LF, NUL, ...), and a credential header (any
  // header marked secret, "x-api-key", "authorization") on a URL that is not
  // https or plain http to a loopback host. Errors never hold a header value.
  std::expected<net::Response, net::NetError> send(net::Request request) const;

  // Shutdown: every request in flight ends at once as "request cancelled",
  // and so does every later one (a request's own token, when it has one,
  // holds instead).
  void cancel_requests() const { cancelled_.store(true); }

  std::expected<net::Response, net::NetError> get(std::string url, std::vector<net::Header> headers,
                                                  std::optional<std::chrono::milliseconds> timeout = {}) const;
  // POST with "content-type: application/json"; `cancel` turning true stops
  // the call (see net::Request::cancel).
  std::expected<net::Response, net::NetError> post_json(std::string url, std::vector<net::Header> headers,
                                                        std::string body,
                                                        std::optional<std::chrono::milliseconds> timeout = {},
                                                        std::optional<std::size_t> max_response_bytes = {},
                                                        const std::atomic<bool>* cancel = nullptr) const;

  // POST with "content-type: application/json", the answer kept as
  // CappedResponse. A body over the cap is not a failure here: the caller
  // words the refusal. Answers other than 2xx still stop at the ceiling.
  std::expected<CappedResponse, net::NetError> post_json_capped(std::string url, std::vector<net::Header> headers,
                                                                std::string body, std::size_t cap,
                                                                std::optional<std::chrono::milliseconds> timeout = {},
                                                                const std::atomic<bool>* cancel = nullptr) const;

 private:
  net::HttpClient client_;
  mutable std::atomic<bool> cancelled_{false};
};

}  // namespace dadid::daemon::model
