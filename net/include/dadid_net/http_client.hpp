#pragma once

// The one outbound HTTP client of both programs, on libcurl. It keeps a small
// pool of reusable easy handles (and so their open connections), never
// follows redirects, speaks only http and https, never turns on libcurl's
// verbose output, sends the path exactly as given, caps the response body,
// and never writes a header into a log or an error text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::net {

// A failure to send or to receive the answer's head (connection refused,
// TLS, time-out, refused URL): libcurl's or our own text.
struct HttpError {
  std::string message;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct Header {
  std::string name;
  std::string value;
  // Credentials: kept out of every description of the request.
  bool sensitive = false;
};

enum class Method { Get, Post };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // POST body as given
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the head arrived but the body did not come whole (over the cap,
  // cut off, timed out); `body` is then incomplete and must not be used.
  std::optional<std::string> body_error;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  // Connecting, sending and reading the whole answer.
  std::chrono::milliseconds request_timeout{10000};
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Refuse plain http unless the host is loopback (credentials go over it).
  bool https_unless_loopback = true;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request, no retries. Safe to call from several threads at once; each
  // call borrows a pooled handle.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// "503 Service Unavailable"; an unknown code as "599 <unknown status code>".
std::string status_text(long status);
// The standard reason phrase, empty when the code has none.
std::string_view reason_phrase(long status);

// Scheme and host as libcurl's URL parser reads them (lower-cased scheme,
// IPv6 hosts in brackets, empty host when there is none). Absent when the
// URL does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);

// True when the URL's host is a literal 127.0.0.0/8 or ::1 address or
// "localhost" (any case), judged on the parsed host, never on a prefix.
bool is_loopback_url(std::string_view url);

// Refuses (with the reason) a URL that is not loopback.
std::expected<void, std::string> check_loopback_url(std::string_view url);

// Refuses (with the reason) a URL that is not https, unless it is plain http
// to a loopback host; any other scheme and an unparsable URL are refused too.
std::expected<void, std::string> check_https_unless_loopback(std::string_view url);

// Percent-encoding of one path segment: every byte but ASCII letters, digits
// and "-._~" as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space
// as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

}  // namespace dadid::net
