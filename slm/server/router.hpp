#pragma once

// The model server's router over the shared HTTP transport. Per request, from
// the outside in: CORS (answers every OPTIONS itself when configured), the
// request trace, the request id, the metrics, the Host check (no tokens
// only), the 1 MiB body limit (413), exact path match (404), the token check
// on API paths (401), the method (405 with allow; HEAD runs the GET
// handler), then the handler on the blocking pool (on the network thread
// for the routes that never wait).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_net/http_server.hpp"
#include "slm/server/cors.hpp"
#include "slm/server/state.hpp"

namespace qx_slm::server {

using dadid::net::server::Admission;
using dadid::net::server::Request;
using dadid::net::server::Response;

inline constexpr std::size_t kMaxBodyBytes = 1048576;

using Handler = std::function<Response(const AppState&, Request&)>;

struct RouteSpec {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // matched exactly, query ignored
  bool api = false;         // behind the token check
  bool reads_body = false;  // the body is read (up to the limit) before the handler
  Handler handler;
  // The handler never waits (no engine, no lock held for long): it runs on
  // the network thread that read the request, which saves the hand-off to
  // the blocking pool and back.
  bool never_blocks = false;
  // When set, tried first on the network thread, and must not block: an
  // answer it gives is the request's; otherwise `handler` runs as usual.
  std::optional<Response> (*quick)(const AppState&, Request&) = nullptr;
};

// The model list, the two inference routes, the probes and the metrics text.
std::vector<RouteSpec> route_table();

struct RouterConfig {
  AppState state;
  std::optional<CorsPolicy> cors;
  // The configured --host, also accepted as a Host header when no tokens
  // are set.
  std::string host = "127.0.0.1";
};

class Router final : public dadid::net::server::Service {
 public:
  Router(RouterConfig config, std::vector<RouteSpec> routes);

  Admission admit(Request& head) const override;
  Response body_too_large(const Request& head) const override;

  const AppState& state() const { return config_.state; }
  // "GET,HEAD" or "POST" for a known path; empty otherwise.
  std::string allow(std::string_view path) const;

 private:
  struct Path {
    std::string path;
    bool api = false;
    std::vector<const RouteSpec*> routes;
    std::string allow;
  };
  const Path* find(std::string_view path) const;

  RouterConfig config_;
  std::vector<RouteSpec> routes_;
  std::vector<Path> paths_;
};

// A Host header a browser on this machine would send for this server: a
// loopback literal, "localhost" or the configured host, any port.
bool is_local_host_header(std::string_view host_header, std::string_view configured_host);

// A fresh UUID version 4, lower-case hyphenated; nothing when the random
// source fails.
std::optional<std::string> uuid_v4();

}  // namespace qx_slm::server
