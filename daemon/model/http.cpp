/*
 * Each request passes through send, which checks the headers, then the URL if a credential is
 * among them, and then fills in a cancel token and connect timeout before the client takes over.
 * The get and post methods only build a request and call send, so a rule placed there covers them
 * all. The capped post collects a 2xx body through a sink that counts more bytes than it keeps.
 * The methods are const and share one client and one atomic cancel flag.
 */
#include "daemon/model/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace dadid::daemon::model {

namespace {

// Without the cast, a platform with signed char would see the UTF-8 byte 0xC3 as negative, below
// 0x20, and refuse it; cast, it is 195 and passes. Tab (0x09) is refused too.
bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// The size test must come first, because std::equal reads b as far as a is long. The casts matter
// as well: std::tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// These two names count in any letter case even if the caller did not mark the header secret; a
// credential under another name is recognised by its mark alone.
bool is_credential(const net::Header& h) {
  return h.secret || iequals(h.name, "x-api-key") || iequals(h.name, "authorization");
}

net::Request json_post(std::string url, std::vector<net::Header> headers, std::string body,
                       std::optional<std::chrono::milliseconds> timeout, const std::atomic<bool>* cancel) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  // Appended, not replaced: a content-type already among the caller's headers stays in the list.
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  request.timeout = timeout;
  request.cancel = cancel;
  return request;
}

net::NetError refused(std::string message) { return net::NetError{net::NetError::Kind::kRefused, std::move(message)}; }

}  // namespace

ModelHttpClient::ModelHttpClient()
    : client_(net::ClientOptions{kDefaultTimeout, kDefaultTimeout, kResponseCeiling, false}) {}

std::expected<net::Response, net::NetError> ModelHttpClient::send(net::Request request) const {
  bool credential = false;
  for (const net::Header& h : request.headers) {
    // libcurl would put these bytes on the wire as they are.
    if (has_control_byte(h.name)) return std::unexpected(refused("invalid header name"));
    // The name has just passed its own check, so the message can quote it without carrying control
    // bytes.
    if (has_control_byte(h.value)) return std::unexpected(refused("invalid value of header `" + h.name + "`"));
    credential = credential || is_credential(h);
  }
  // Decided after the loop, so the position of the credential does not matter. A request without
  // one may use plain http to any host as far as this check goes.
  if (credential) {
    if (auto ok = net::check_https_unless_loopback(request.url); !ok) {
      return std::unexpected(refused("credential not sent: " + ok.error()));
    }
  }
  // The request points at this object's own flag, so the object must outlive the call.
  if (request.cancel == nullptr) request.cancel = &cancelled_;
  // Connecting may take as long as the whole request may.
  if (request.timeout && !request.connect_timeout) request.connect_timeout = request.timeout;
  return client_.send(request);
}

std::expected<net::Response, net::NetError> ModelHttpClient::get(std::string url, std::vector<net::Header> headers,
                                                                 std::optional<std::chrono::milliseconds> timeout) const {
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return send(std::move(request));
}

std::expected<net::Response, net::NetError> ModelHttpClient::post_json(
    std::string url, std::vector<net::Header> headers, std::string body,
    std::optional<std::chrono::milliseconds> timeout, std::optional<std::size_t> max_response_bytes,
    const std::atomic<bool>* cancel) const {
  net::Request request = json_post(std::move(url), std::move(headers), std::move(body), timeout, cancel);
  request.max_response_bytes = max_response_bytes;
  return send(std::move(request));
}

std::expected<CappedResponse, net::NetError> ModelHttpClient::post_json_capped(
    std::string url, std::vector<net::Header> headers, std::string body, std::size_t cap,
    std::optional<std::chrono::milliseconds> timeout, const std::atomic<bool>* cancel) const {
  // The extra byte lets the kept text itself show that the cap was passed. At SIZE_MAX the
  // addition would wrap to 0 and keep nothing, hence the test.
  const std::size_t keep = cap == SIZE_MAX ? cap : cap + 1;
  CappedResponse out;
  net::BodySink sink;
  sink.on_head = [](const net::Response&) { return true; };
  // With a cap of 4, keep is 5: pieces of 3 and 6 bytes bring length to 9, while the body takes 3
  // bytes and then 2. Returning true when full lets the rest be counted.
  sink.on_data = [&out, keep](std::string_view piece) {
    out.length += piece.size();
    if (out.body.size() < keep) out.body.append(piece.substr(0, keep - out.body.size()));
    return true;
  };
  net::Request request = json_post(std::move(url), std::move(headers), std::move(body), timeout, cancel);
  // The request holds a pointer to a local sink that writes into out, so both must stay alive
  // until send returns.
  request.sink = &sink;
  auto answer = send(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  out.status = answer->status;
  out.headers = std::move(answer->headers);
  // Answers other than 2xx bypass the sink and arrive whole (up to the ceiling).
  if (!answer->body.empty()) {
    // The size is read before the move, which leaves the source body unspecified.
    out.length = answer->body.size();
    out.body = std::move(answer->body);
    if (out.body.size() > keep) out.body.resize(keep);
  }
  return out;
}

}  // namespace dadid::daemon::model
