#pragma once

// The one outbound HTTP client of both programs (libcurl underneath), and the
// one rule of what a loopback URL is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::net {

struct Header {
  std::string name;
  std::string value;
  // A secret value (a bearer token, an API key) is never logged or put in
  // an error message.
  bool secret = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{10000};
  // A longer response body fails the request.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::string body;
};

// Why no response came: client set-up, connection, time-out, a refused
// scheme or an oversized body. The text is libcurl's own (or ours for set-up).
struct NetError {
  enum class Kind { kSetup, kTransfer, kBodyTooLarge };
  Kind kind = Kind::kTransfer;
  std::string message;
};

// Sends requests one at a time, reusing its connection. http and https
// only, redirects never followed, no proxy from the environment, and the
// name "localhost" always connects to 127.0.0.1. libcurl's global state is
// initialised once per process. Not safe to share between threads; make one
// per thread.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<Response, NetError> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A URL whose host is loopback: scheme, host as written, port and path.
struct LoopbackUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // "127.x.y.z", "[::1]" or "localhost"
  std::uint16_t port = 0;
  std::string path;    // empty, or "/" followed by plain path characters
};

// True for a literal IPv4 address in 127.0.0.0/8, "::1" (bracketed or not)
// and the name "localhost" (ASCII case ignored), which this client connects
// to 127.0.0.1 only.
bool is_loopback_host(std::string_view host);

// Accepts exactly `scheme://host:port[path]` with scheme http or https, a
// loopback host, a decimal port in 1..65535 and a path of letters, digits and
// "-._~/" only, so nothing after the host can make the URL name another host
// (no user info, query or fragment). The error says what is wrong.
std::expected<LoopbackUrl, std::string> check_loopback_url(std::string_view url);

}  // namespace dadid::net
