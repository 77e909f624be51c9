#pragma once

// The one outbound HTTP client of both programs (libcurl underneath), and the
// one rule of what a loopback URL is.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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

struct Response;

// Receives the body of a 2xx answer piece by piece instead of it being kept
// in memory (a large download straight to a file). `on_head` sees the final
// status and headers once, before the first piece (also when the body is
// empty); returning false from either stops the transfer (NetError kAborted).
// Answers of any other status keep their body in Response::body, capped as
// usual, so an error text can still be read.
struct BodySink {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view piece)> on_data;
};

struct Request {
  // "HEAD" asks for the head only: no body is awaited.
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // When set and it turns true, the transfer stops within about a second and
  // fails as kTransfer "request cancelled" (a shutdown need not wait out a
  // long model call). Not owned; must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Unset: the client's options hold.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Connecting, sending and reading the whole answer; zero means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // A longer response body fails the request.
  std::optional<std::size_t> max_response_bytes;
  // Asks for the body from this byte on ("Range: bytes=N-"); the answer's
  // status says whether the peer honoured it.
  std::optional<std::uint64_t> range_from;
  // Fails a transfer that moves no byte for this long; for long downloads,
  // which set no total time-out (a zero `timeout`).
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Not owned; must outlive the call.
  const BodySink* sink = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
  // The final answer's headers in the order received (names as sent).
  std::vector<Header> headers;
  // A 3xx answer's Location made absolute against the request's URL; empty
  // otherwise. Redirects are never followed by the client: the caller
  // decides, per request, whether and where to go next.
  std::string redirect_url;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why no (whole) response came. The text is libcurl's own, or ours for
// set-up and refusals; it never holds a header value.
struct NetError {
  enum class Kind {
    kSetup,         // the client could not be set up
    kRefused,       // refused before sending: a bad header, a URL the options forbid
    kTransfer,      // connection, TLS, time-out, a scheme other than http(s), a cut-off body
    kBodyTooLarge,  // the body went past the cap
    kAborted,       // the request's body sink stopped the transfer
  };
  Kind kind = Kind::kTransfer;
  std::string message;
  // The answer's status when its head arrived before the body failed; 0 when
  // no head came.
  long status = 0;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{10000};
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // Refuse plain http unless the host is loopback, and every scheme but
  // http and https, before connecting (for clients that send credentials to
  // a configured host).
  bool https_unless_loopback = false;
};

// Sends one request per call, no retries. http and https only, redirects
// never followed, libcurl's verbose output never on, the path sent exactly as
// given (an encoded ".." cannot fold onto another endpoint), a loopback host
// never reached through a proxy, and the name "localhost" always connects to
// 127.0.0.1. Safe to share between threads: each call borrows one of a small
// pool of reusable libcurl handles, whose connections stay open for the next
// call. libcurl's global state is initialised once per process.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<Response, NetError> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// "503 Service Unavailable"; a code without a standard phrase as
// "599 <unknown status code>".
std::string status_text(long status);
// The standard reason phrase, empty when the code has none.
std::string_view reason_phrase(long status);

// Scheme, host and port as libcurl's URL parser reads them (lower-cased
// scheme, IPv6 host in brackets, empty host when there is none, the scheme's
// default port when none is written). Absent when the URL does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
};
std::optional<UrlParts> parse_url(std::string_view url);

// A URL whose host is loopback: scheme, host as written, port and path.
struct LoopbackUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // "127.x.y.z", "[::1]" or "localhost"
  std::uint16_t port = 0;
  std::string path;    // empty, or "/" followed by plain path characters
};

// The loopback rule: a literal IPv4 address in 127.0.0.0/8 (four decimal
// parts), "::1" (bracketed or not), or the name "localhost" (ASCII case
// ignored), which this client connects to 127.0.0.1 only.
bool is_loopback_host(std::string_view host);

// True when libcurl reads the URL's host as loopback (is_loopback_host) with a
// port in 1..65535; judged on the parsed host, never on a prefix of the text.
bool is_loopback_url(std::string_view url);

// Accepts exactly `scheme://host:port[path]` with scheme http or https, a
// loopback host, a decimal port in 1..65535 and a path of letters, digits and
// "-._~/" only, so nothing after the host can make the URL name another host
// (no user info, query or fragment); libcurl must read the same loopback
// host. The error says what is wrong.
std::expected<LoopbackUrl, std::string> check_loopback_url(std::string_view url);

// Refuses (with the reason) a URL that is not https, unless it is plain http
// to a loopback host (is_loopback_url); any other scheme and an unparsable
// URL are refused too.
std::expected<void, std::string> check_https_unless_loopback(std::string_view url);

// Percent-encoding of one path segment: every byte but ASCII letters, digits
// and "-._~" as "%XX" (upper-case hex).
std::string encode_path_segment(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space
// as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);

}  // namespace dadid::net
