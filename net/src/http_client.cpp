/*
 * Sends HTTP requests through pooled libcurl handles and holds the URL checks and text encoders
 * that go with them. HttpClient::send checks the URL and headers, takes a handle from the Pool,
 * sets its options and runs the transfer, while collect and collect_header fill a Response as
 * bytes arrive. A handle serves one transfer at a time and goes back with its options reset.
 * Libcurl's global setup runs once, before a handle is made or a URL parsed. The loopback URL
 * checks rest on parse_url, so they judge a URL as libcurl reads it.
 */
#include "dadid_net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace dadid::net {

namespace {

// Idle handles kept beyond this are closed; callers rarely overlap more.
constexpr std::size_t kMaxIdleHandles = 8;

// The static makes concurrent first callers wait for a single initialisation. A failure is
// remembered too: later calls return the same code without trying again.
CURLcode global_init() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  return once;
}

struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// State that send shares with collect during one transfer. The two flags record why collect
// returned 0, because libcurl reports either case as the same write error.
struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
  // Streaming: 2xx bodies go to `stream` once `head` has seen the answer.
  CURL* handle = nullptr;
  Response* response = nullptr;
  const BodySink* stream = nullptr;
  bool head_delivered = false;
  bool aborted = false;
};

bool is_success(long status) { return status >= 200 && status < 300; }

// Hands the answer's head to the sink once; false when the sink says stop.
bool deliver_head(Sink& sink) {
  // A refusal is not repeated here: it stays in `aborted`, and collect returning 0 ends the
  // transfer.
  if (sink.head_delivered) return true;
  sink.head_delivered = true;
  if (sink.stream->on_head && !sink.stream->on_head(*sink.response)) {
    sink.aborted = true;
    return false;
  }
  return true;
}

// libcurl's write callback: returning anything but the byte count given stops the transfer. Only
// 2xx bodies are streamed; other answers are buffered in `body`, so an error message stays
// readable by the caller.
std::size_t collect(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->stream != nullptr) {
    // send fills in the status only after the transfer, but on_head needs it now, so it is read
    // from the handle here.
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->response->status);
    if (is_success(sink->response->status)) {
      if (!deliver_head(*sink)) return 0;
      if (sink->stream->on_data && !sink->stream->on_data(std::string_view(data, n))) {
        sink->aborted = true;
        return 0;
      }
      return n;
    }
  }
  // Checked before appending, so the body never exceeds the limit. With a limit of 10 and 8 bytes
  // held, 2 more are accepted, while 3 more stop the transfer and leave 8. Streamed bodies
  // returned above and are not limited.
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One header line per call; a status line starts a new answer (an interim
// 1xx, or the next answer of a proxy's CONNECT), whose headers replace the
// ones before.
std::size_t collect_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* headers = static_cast<std::vector<Header>*>(user);
  const std::size_t n = size * nmemb;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos || colon == 0) return n;
  headers->push_back(Header{std::string(trim_space(line.substr(0, colon))), std::string(trim_space(line.substr(colon + 1)))});
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal takes its length from `a` alone and would read
  // past a shorter `b`. The casts matter as tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decimal 0..255 without sign; up to three digits.
bool octet(std::string_view s, int& out) {
  if (s.empty() || s.size() > 3) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // At most 999 gets this far, so the parse cannot overflow; 256 parses and then fails the range
  // check.
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out <= 255;
}

// Needs exactly four octets, the first being 127. The short form "127.1" fails for want of a dot,
// and in "127.0.0.1.5" the last part is "1.5", which octet rejects.
bool is_loopback_ipv4(std::string_view host) {
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto dot = host.find('.');
    const std::string_view part = i < 3 ? host.substr(0, dot) : host;
    if (i < 3 && dot == std::string_view::npos) return false;
    if (!octet(part, parts[i])) return false;
    if (i < 3) host.remove_prefix(dot + 1);
  }
  return parts[0] == 127;
}

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool has_line_break(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set; built from the bare literal, the
  // view would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Writes one byte as three characters: '/' is 0x2F, so the high half gives '2', the low half 'F',
// and the result is "%2F".
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

NetError setup_error(std::string what) { return NetError{NetError::Kind::kSetup, "build HTTP client: " + what}; }

// libcurl calls this at least once a second while a transfer runs; non-zero
// stops it with CURLE_ABORTED_BY_CALLBACK.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// How often a cancellable transfer looks at its token while the peer is
// silent; curl_easy_perform alone would look only about once a second.
constexpr int kCancelPollMs = 50;

// curl_easy_perform, but a cancellable request is driven through a multi
// handle of its own whose waits are short, so a cancel ends it at once. Its
// connections close with it (a shutdown path, not a hot one).
CURLcode perform(CURL* c, const std::atomic<bool>* cancel) {
  // The plain call keeps connections inside the handle, so the next request that takes it from the
  // pool can reuse them.
  if (cancel == nullptr) return curl_easy_perform(c);
  CURLM* m = curl_multi_init();
  if (m == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, c) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    // Tested before the token, so a transfer that finished in this round reports its own result
    // even if a cancel came meanwhile.
    if (running == 0) {
      int left = 0;
      // Assumes failure until a done message for this handle is found, so a missing message cannot
      // pass for success.
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
      }
      break;
    }
    if (cancel->load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when a socket is ready, otherwise after 50 ms, which bounds how long a cancel
    // goes unnoticed between rounds.
    if (curl_multi_poll(m, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // The handle must leave the multi handle before that is destroyed. It still belongs to the pool,
  // and send reads the status from it afterwards.
  curl_multi_remove_handle(m, c);
  curl_multi_cleanup(m);
  return result;
}

}  // namespace

// Idle handles, guarded by `mu`. A handle in use is not in the list, so two threads in send never
// share one, which libcurl forbids.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  // Closes idle handles only. A running send keeps a pointer to this pool, so the client must
  // outlive its calls.
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last goes out first, as its connections are the likeliest to be
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Made outside the lock, so other threads need not wait for it. May be null, which send turns
    // into a setup error.
    return curl_easy_init();
  }

  // Options go back to their defaults; the handle's open connections stay.
  void give_back(CURL* h) {
    // Drops the option pointers into the finished send's request and local variables before
    // another thread can take the handle.
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
  // The one handle most callers need, made up front.
  if (global_init() == CURLE_OK) {
    // No lock is needed, as no other thread can hold the object yet. On failure the pool just
    // starts empty and take tries again.
    if (CURL* h = curl_easy_init()) pool_->idle.push_back(h);
  }
}

// Defined here because unique_ptr needs the complete Pool type to delete it.
HttpClient::~HttpClient() = default;

// A finished exchange is returned as a Response whatever its status, so 404 or 500 is not a
// NetError. Bad URLs and headers are refused before a handle is taken; errors found after the
// transfer carry the status seen so far.
std::expected<Response, NetError> HttpClient::send(const Request& request) const {
  if (global_init() != CURLE_OK) return std::unexpected(setup_error(curl_easy_strerror(global_init())));
  if (options_.https_unless_loopback) {
    if (auto ok = check_https_unless_loopback(request.url); !ok) {
      return std::unexpected(NetError{NetError::Kind::kRefused, ok.error()});
    }
  }

  Slist headers;
  auto add_header = [&](const std::string& line) {
    // Appending keeps the list's head; only the first append makes one.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list intact, and `headers` still owns and frees it.
    if (head == nullptr) return false;
    if (!headers) headers.reset(head);
    return true;
  };
  for (const Header& h : request.headers) {
    // A line break would smuggle another header in; the value is never shown.
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) || h.name.find(':') != std::string::npos) {
      // A name with a line break is left out of the message, so it cannot split the error text
      // over lines.
      const std::string shown = has_line_break(h.name) ? std::string() : h.name;
      return std::unexpected(NetError{NetError::Kind::kRefused, "invalid header `" + shown + "`"});
    }
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:"
    // would remove the header instead).
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(setup_error("cannot allocate headers"));
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  if (!request.body.empty() && !add_header("Expect:")) return std::unexpected(setup_error("cannot allocate headers"));

  // A URL that does not parse is not rejected here; libcurl then reports it when the transfer
  // starts.
  const std::optional<UrlParts> url = parse_url(request.url);
  Slist resolve;
  if (url && iequals(url->host, "localhost")) {
    resolve.reset(curl_slist_append(nullptr, (url->host + ":" + std::to_string(url->port) + ":127.0.0.1").c_str()));
    if (!resolve) return std::unexpected(setup_error("cannot allocate the resolve entry"));
  }

  CURL* c = pool_->take();
  if (c == nullptr) return std::unexpected(setup_error("curl_easy_init failed"));
  // Gives the handle back on each way out, exceptions included. Declared after `headers` and
  // `resolve`, it is destroyed before them, so the handle is reset before the lists it points to
  // are freed.
  struct Return {
    Pool* pool;
    CURL* h;
    ~Return() { pool->give_back(h); }
  } give_back{pool_.get(), c};

  // Values set on the request win over the client's options.
  const std::size_t max_bytes = request.max_response_bytes.value_or(options_.max_response_bytes);
  const auto connect_timeout = request.connect_timeout.value_or(options_.connect_timeout);
  const auto timeout = request.timeout.value_or(options_.timeout);
  Response response;
  Sink sink{&response.body, max_bytes};
  sink.handle = c;
  sink.response = &response;
  sink.stream = request.sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    // Changes only the method word. A body, for PUT say, comes from the POSTFIELDS options below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // An empty POST needs these options too: without them libcurl would take the body from its read
  // callback, by default standard input.
  if (!request.body.empty() || request.method == "POST") {
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // Covers the whole transfer, connecting included; 0 means no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.stall_timeout) {
    // Rounded up to whole seconds, so 1500 ms gives 2499 / 1000 = 2. The minimum of 1 matters
    // because 0 would switch the stall check off.
    const auto seconds = std::max<long>(1, static_cast<long>((request.stall_timeout->count() + 999) / 1000));
    // Together with the next option: fail when the speed stays below one byte per second for that
    // many seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  // An offset of 100 gives "100-", from byte 100 to the end. A server may ignore ranges, so the
  // caller has to tell 206 from 200 by the status.
  const std::string range = request.range_from ? std::to_string(*request.range_from) + "-" : std::string();
  if (request.range_from) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  if (request.cancel != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_cancel);
    // The option takes a non-const pointer; check_cancel only reads through it.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    // libcurl calls the progress function only when this is off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // Loopback peers are reached directly, whatever proxy the environment
  // names; other hosts follow the environment as libcurl reads it.
  if (is_loopback_url(request.url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Redirects are handed to the caller through redirect_url. Following them here would contact
  // URLs that the https check above never saw.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An id such as ".." inside an encoded path must not fold onto another
  // endpoint.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = perform(c, request.cancel);
  // Set once the status line arrived, even when the body then failed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 300 && response.status < 400) {
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      // Copied because the string belongs to the handle, which is reset on return. A 3xx without a
      // Location, such as 304, leaves the field as it was.
      response.redirect_url = location;
    }
  }
  // An empty 2xx body still shows its head to the sink.
  if (rc == CURLE_OK && sink.stream != nullptr && is_success(response.status)) deliver_head(sink);
  // These two flags come before `rc`: when collect stops a transfer, `rc` is only a write error
  // and would look like a network failure. `aborted` can also be set while `rc` is OK, by the call
  // just above.
  if (sink.aborted) {
    return std::unexpected(NetError{NetError::Kind::kAborted, "transfer stopped by the receiver", response.status});
  }
  if (sink.overflow) {
    return std::unexpected(NetError{NetError::Kind::kBodyTooLarge,
                                    "response body exceeds " + std::to_string(max_bytes) + " bytes", response.status});
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel != nullptr) {
    return std::unexpected(NetError{NetError::Kind::kTransfer, "request cancelled", response.status});
  }
  // libcurl's detailed message is preferred; the general text for the code serves when the buffer
  // stayed empty.
  if (rc != CURLE_OK) {
    return std::unexpected(
        NetError{NetError::Kind::kTransfer, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), response.status});
  }
  return response;
}

// Names match without regard to case, and the first of several equal ones wins. The view points
// into this Response and must not outlive it or a change to its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The views refer to string literals, so they stay valid for the whole run. An unlisted status
// gives an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 becomes "404 Not Found", and 299, which has no phrase here, "299 <unknown status code>".
std::string status_text(long status) {
  const std::string_view reason = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::optional<UrlParts> parse_url(std::string_view url) {
  // The text reaches libcurl as a C string, which would end at the NUL, so only part of the URL
  // would be judged.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  if (global_init() != CURLE_OK) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // The flag admits schemes libcurl cannot transfer, so check_https_unless_loopback can name the
  // scheme it refuses.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  // Copies one part out and frees libcurl's string with curl_free, as its allocator requires. An
  // absent part gives nullopt.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  UrlParts out;
  out.scheme = std::move(*scheme);
  // A URL without a host (file:///x) parses; its empty host is never loopback.
  out.host = part(CURLUPART_HOST, 0).value_or(std::string());
  // An unknown scheme has no default port: 0.
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) out.port = std::strtol(port->c_str(), nullptr, 10);
  return out;
}

// Judges the text alone and looks no name up. IPv6 is accepted with or without brackets, since
// URLs carry them and bare addresses do not.
bool is_loopback_host(std::string_view host) {
  return is_loopback_ipv4(host) || host == "::1" || host == "[::1]" || iequals(host, "localhost");
}

bool is_loopback_url(std::string_view url) {
  const auto parts = parse_url(url);
  // The lower bound also excludes port 0, which parse_url gives for a scheme without a default
  // port.
  return parts && parts->port >= 1 && parts->port <= 65535 && is_loopback_host(parts->host);
}

std::expected<LoopbackUrl, std::string> check_loopback_url(std::string_view url) {
  LoopbackUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("no scheme"));
  out.scheme = std::string(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return std::unexpected("scheme is not http or https");
  std::string_view rest = url.substr(sep + 3);
  std::size_t host_end;
  if (rest.starts_with("[")) {
    host_end = rest.find(']');
    if (host_end == std::string_view::npos) return std::unexpected(std::string("unclosed [ in host"));
    // Steps past the bracket, so the host is kept as "[::1]".
    ++host_end;
  } else {
    host_end = rest.find(':');
    if (host_end == std::string_view::npos) return std::unexpected(std::string("no port"));
  }
  out.host = std::string(rest.substr(0, host_end));
  if (!is_loopback_host(out.host)) return std::unexpected("host is not loopback");
  rest.remove_prefix(host_end);
  if (!rest.starts_with(":")) return std::unexpected(std::string("no port"));
  rest.remove_prefix(1);
  // Without a '/', find gives npos, the largest value, so min picks the end of the text and the
  // path is empty. A query right after the port stays in `port` and fails the digit test.
  const std::size_t port_end = std::min(rest.find('/'), rest.size());
  const std::string_view port = rest.substr(0, port_end);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("port is not a number"));
  }
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  // Five digits allow up to 99999, which fits an int, so 70000 is caught here before the narrowing
  // cast.
  if (value < 1 || value > 65535) return std::unexpected(std::string("port is outside 1..65535"));
  out.port = static_cast<std::uint16_t>(value);
  out.path = std::string(rest.substr(port_end));
  // '%', '?', '#' and '@' are all outside the set, so escapes, queries and fragments are refused.
  // An empty path passes.
  if (!std::all_of(out.path.begin(), out.path.end(), path_char)) {
    return std::unexpected(std::string("path holds characters other than letters, digits and -._~/"));
  }
  // What the client will connect to is libcurl's reading of the URL; it must
  // be the same loopback host and port.
  const auto parsed = parse_url(url);
  if (!parsed || !is_loopback_host(parsed->host) || parsed->port != value) {
    return std::unexpected(std::string("host is not loopback"));
  }
  return out;
}

// https passes for any host, http only for loopback. Success is an empty expected; a failure
// carries the text that send shows as a refusal.
std::expected<void, std::string> check_https_unless_loopback(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return std::unexpected(std::string("invalid URL"));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (is_loopback_url(url)) return {};
    return std::unexpected(std::string(
        "plain http is allowed only for a loopback host (127.0.0.0/8, ::1 or localhost); use https"));
  }
  return std::unexpected("unsupported URL scheme `" + parts->scheme + "`; use https");
}

// Also escapes '/', so the result stays one path segment: "a/b c" becomes "a%2Fb%20c". Bytes
// outside ASCII are escaped one by one. Dots pass unchanged, so ".." stays "..".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

// Differs from the path encoder: a space becomes '+', a real '+' becomes "%2B" to stay distinct,
// '*' is kept and '~' is escaped.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

}  // namespace dadid::net
