/*
 * Decides from a request's head alone whether to answer at once or to hand the transport closures
 * that run the matched handler later. Past the preflight and request id steps, one shared Exchange
 * follows the request, and its finish call adds the error count, latency, trace lines and CORS
 * headers to the answer. The order of the checks in admit fixes which error a client sees when
 * several apply. The path table is built once in the constructor and only read afterwards.
 */
#include "slm/server/router.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "slm/api/random_bytes.hpp"
#include "slm/server/auth.hpp"
#include "slm/server/chat.hpp"
#include "slm/server/embedding_route.hpp"
#include "slm/server/error.hpp"
#include "slm/server/log.hpp"
#include "slm/server/metrics.hpp"
#include "slm/server/models.hpp"

namespace qx_slm::server {

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string_view reason_5xx(int status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "<unknown status code>";
  }
}

// What the request layers keep of one request until its answer is written:
// the metrics timer and what the trace and CORS layers need. Dropped without
// `finish` (the client went away first), it still records the latency.
class Exchange {
 public:
  // Copies the method, target and origin so that finish needs nothing from the head, as the
  // closures may call it much later. The origin is kept only when CORS is configured.
  Exchange(const RouterConfig& config, const Request& head)
      : cors_(config.cors ? &*config.cors : nullptr),
        timer_(metrics::LatencyKind::Http),
        method_(head.method),
        uri_(head.target) {
    if (cors_ != nullptr) {
      if (const auto* o = head.header("origin")) origin_ = *o;
    }
    metrics::HTTP_REQUESTS_TOTAL.fetch_add(1, std::memory_order_relaxed);
    if (log::enabled(log::Level::Debug, log::kTraceTarget)) {
      log::event(log::Level::Debug, log::kTraceTarget, "started processing request",
                 {log::text("method", method_), log::text("uri", uri_), log::text("version", "HTTP/1.1")});
    }
  }

  Response finish(Response r) {
    if (r.abandoned) {
      // The client went away: the time so far counts, no error does.
      timer_.record();
      return r;
    }
    const int status = r.status;
    if (status >= 400 && status <= 599) metrics::HTTP_ERRORS_TOTAL.fetch_add(1, std::memory_order_relaxed);
    const auto ms = metrics::whole_millis(std::chrono::steady_clock::now() - timer_.start());
    // Recorded before the log lines are written, so their cost stays out of the latency; the
    // timer's destructor then adds nothing more.
    timer_.record();
    if (log::enabled(log::Level::Debug, log::kTraceTarget)) {
      log::event(log::Level::Debug, log::kTraceTarget, "finished processing request",
                 {log::text("latency", std::to_string(ms) + " ms"), log::number("status", static_cast<std::uint64_t>(status))});
    }
    if (status >= 500 && status <= 599) {
      log::event(log::Level::Error, log::kTraceTarget, "response failed",
                 {log::text("classification", "Status code: " + std::to_string(status) + " " + std::string(reason_5xx(status))),
                  log::text("latency", std::to_string(ms) + " ms")});
    }
    // Error answers pass through here as well: without CORS headers a browser would hide even
    // their status from the calling script.
    if (cors_ != nullptr) cors_->decorate(r, origin_ ? &*origin_ : nullptr);
    return r;
  }

 private:
  const CorsPolicy* cors_;
  metrics::LatencyTimer timer_;
  std::optional<std::string> origin_;
  std::string method_;
  std::string uri_;
};

// A declared Content-Length above the limit (an unreadable one counts as
// none: the transport has refused those already).
bool declares_too_long(const Request& head) {
  const auto* len = head.header("content-length");
  if (len == nullptr) return false;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
  // A number too big for 64 bits is certainly over the limit. Otherwise the bound is inclusive:
  // 1048576 passes and 1048577 is refused.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == len->data() + len->size() && n > kMaxBodyBytes;
}

// Gives nothing for a missing, overflowing or partly numeric value: "12, 12" stops at the comma
// and is rejected. The caller then falls back to the full limit.
std::optional<std::size_t> declared_length(const Request& head) {
  const auto* len = head.header("content-length");
  if (len == nullptr) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
  if (ec != std::errc() || end != len->data() + len->size()) return std::nullopt;
  return n;
}

}  // namespace

// Fields are positional: the two flags after the path are api and reads_body, and the one after
// the handler is never_blocks. Chat needs false there, because admit tests never_blocks first and
// would otherwise ignore its quick path.
std::vector<RouteSpec> route_table() {
  return {
      {"GET", "/v1/models", true, false, models::list_models, true},
      {"POST", "/v1/chat/completions", true, true, chat::route, false, chat::quick_route},
      {"POST", "/v1/embeddings", true, true, embeddings::route},
      {"GET", "/health", false, false, models::health, true},
      {"GET", "/ready", false, false, models::ready, true},
      {"GET", "/startup", false, false, models::startup, true},
      {"GET", "/metrics", false, false, models::metrics_text, true},
  };
}

// Groups the routes by path so that admit can tell an unknown path from a wrong method. Each Path
// points at elements of routes_, so that vector must not change once this loop has run.
Router::Router(RouterConfig config, std::vector<RouteSpec> routes)
    : config_(std::move(config)), routes_(std::move(routes)) {
  for (const auto& r : routes_) {
    auto it = std::find_if(paths_.begin(), paths_.end(), [&](const Path& p) { return p.path == r.path; });
    if (it == paths_.end()) {
      paths_.push_back(Path{std::string(r.path), r.api, {}, {}});
      it = paths_.end() - 1;
    }
    // One API route puts the whole path behind the token check, since admit checks the token
    // before it looks at the method.
    it->api = it->api || r.api;
    it->routes.push_back(&r);
    if (!it->allow.empty()) it->allow += ",";
    // A path with a GET and then a POST route ends up with "GET,HEAD,POST".
    it->allow += r.method == "GET" ? "GET,HEAD" : std::string(r.method);
  }
}

const Router::Path* Router::find(std::string_view path) const {
  for (const auto& p : paths_) {
    if (p.path == path) return &p;
  }
  return nullptr;
}

std::string Router::allow(std::string_view path) const {
  const auto* p = find(path);
  return p == nullptr ? std::string() : p->allow;
}

Admission Router::admit(Request& head) const {
  // Browsers send preflights without the Authorization header, so this has to come before the
  // token check. No Exchange exists yet, so these answers are neither counted nor timed.
  if (config_.cors && head.method == "OPTIONS") return Admission::respond(config_.cors->preflight(head.header("origin")));

  // An id sent by the client is kept; a generated one is added to the head, so later readers find
  // either in the same place.
  if (head.header("x-request-id") == nullptr) {
    auto id = uuid_v4();
    if (!id) return Admission::respond(Response::empty(500));
    head.headers.push_back({"x-request-id", std::move(*id)});
  }

  // Shared because std::function needs copyable closures and the timer inside Exchange cannot be
  // copied. If no closure finishes it, the latency is recorded when the last one is dropped.
  auto exchange = std::make_shared<Exchange>(config_, head);
  const auto answer = [&](Response r) { return Admission::respond(exchange->finish(std::move(r))); };

  const AppState& state = config_.state;
  if (state.api_tokens().empty()) {
    const auto* host = head.header("host");
    if (host != nullptr && !is_local_host_header(*host, config_.host)) return answer(Response::empty(403));
  }
  if (declares_too_long(head)) return answer(Response::text(413, "length limit exceeded"));

  const Path* path = find(head.path);
  if (path == nullptr) return answer(Response::empty(404));
  if (path->api) {
    std::optional<std::string_view> authz;
    // A value that fails the text check is treated as if the header were absent.
    if (const auto* a = head.header("authorization"); a != nullptr && auth::is_header_text(*a)) authz = *a;
    if (!auth::is_authorized(state.api_tokens(), authz)) return answer(error_response(ApiError::unauthorized()));
  }
  const RouteSpec* route = nullptr;
  for (const auto* r : path->routes) {
    // The loop runs to its end, so of two routes with the same method the later one wins.
    if (r->method == head.method || (r->method == "GET" && head.method == "HEAD")) route = r;
  }
  if (route == nullptr) {
    auto r = Response::empty(405);
    r.headers.push_back({"allow", path->allow});
    return answer(std::move(r));
  }

  Admission adm;
  if (route->reads_body) {
    const auto declared = declared_length(head);
    // A declared length of 300 gives a limit of 300; with no usable length the limit is 1048576.
    adm.body_limit = declared ? std::min(*declared, kMaxBodyBytes) : kMaxBodyBytes;
  }
  // A handler's answer; an exception is the internal error it stands for.
  const auto guarded = [this](const auto& handler, Request& request) -> std::optional<Response> {
    try {
      return handler(config_.state, request);
    } catch (const std::exception& e) {
      return error_response(internal_error(Error(e.what())));
    }
  };
  // The handler returns a plain Response and an exception becomes one, so the optional is filled
  // here and can be dereferenced.
  auto run = [guarded, route, exchange](Request& request) {
    return exchange->finish(std::move(*guarded(route->handler, request)));
  };
  // `run` stays set: the HTTP/2 connections run every request through it.
  if (route->never_blocks) {
    // Copies run, so this must stay ahead of the move into adm.run below.
    adm.quick = [run](Request& request) -> std::optional<Response> { return run(request); };
  } else if (route->quick != nullptr) {
    // The route's quick path answers at once or not at all.
    adm.quick = [guarded, route, exchange](Request& request) -> std::optional<Response> {
      auto r = guarded(route->quick, request);
      // The exchange is left unfinished so that run can finish it later; finishing in both would
      // count an error twice.
      if (!r) return std::nullopt;
      return exchange->finish(std::move(*r));
    };
  }
  adm.run = std::move(run);
  return adm;
}

// Has no access to the request's Exchange, so it adds the error count and the CORS headers itself,
// taking the origin from the head.
Response Router::body_too_large(const Request& head) const {
  // Only a body without a declared length gets here (a declared one over
  // the limit was refused at admission): the body read failed.
  metrics::HTTP_ERRORS_TOTAL.fetch_add(1, std::memory_order_relaxed);
  auto r = error_response(ApiError::bad_request("Failed to buffer the request body: length limit exceeded"));
  if (config_.cors) config_.cors->decorate(r, head.header("origin"));
  return r;
}

// Cuts the port before comparing: "localhost:8080" becomes "localhost" and "[::1]:8080" becomes
// "::1". IPv6 needs its brackets, as a bare "::1" is cut at its last colon to ":" and refused.
bool is_local_host_header(std::string_view host, std::string_view configured) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  if (configured.size() > 1 && configured.front() == '[' && configured.back() == ']') {
    configured = configured.substr(1, configured.size() - 2);
  }
  // The empty test keeps a Host such as ":8080", whose name is empty, from matching an empty
  // configured host.
  if (ascii_iequals(name, "localhost") || (!configured.empty() && ascii_iequals(name, configured))) return true;
  // inet_pton needs a terminated string, which a view into the header does not give.
  const std::string text(name);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::optional<std::string> uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!api::random_bytes(b)) return std::nullopt;
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. Byte 8 gets the variant
  // bits 10, so 0xFF turns into 0xBF and its first digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens
    // fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace qx_slm::server
