#pragma once

// The one table of the daemon's HTTP API: every method-and-path route with
// its authentication group, request-body limit, inputs and handler, in
// registration order within each group. The router is built from it and the
// tests walk it. A row whose feature is not built yet points at
// `handlers::not_available`; the frame (authentication, 404, 405, limits,
// content type, JSON syntax) already holds for it, and the feature only
// swaps the handler and, where it has them, the query and body checks.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

using net::server::Request;
using net::server::Response;

enum class Method { Get, Post, Put, Delete };
std::string_view method_name(Method m);

// Registration (merge) order: the open route, then bearer, control, ingest.
enum class Group { Open, Bearer, Control, Ingest };

enum class BodyInput {
  None,          // any body is discarded unread
  Json,          // a JSON record: content type, syntax, then the record
  OptionalJson,  // a JSON record that may be missing or unreadable
  Raw,           // raw bytes
};

// A query or body record check: the decoder's description of the first
// problem, or nullopt when the input fits the record.
using InputCheck = std::optional<std::string> (*)(std::string_view input);

struct Inputs {
  bool query = false;  // the route takes a query record
  BodyInput body = BodyInput::None;
  InputCheck query_check = nullptr;  // set by the feature that owns the record
  InputCheck body_check = nullptr;
};

using Handler = Response (*)(const AppState& state, Request& req);
// Runs on the network thread once the body has passed the route's checks,
// and must not block; when it gives no answer the handler runs as usual.
using QuickHandler = std::optional<Response> (*)(const AppState& state, Request& req);

struct RouteSpec {
  Method method;
  std::string_view pattern;
  Group group;
  std::optional<std::size_t> body_limit;  // nullopt: the route reads no body
  Inputs inputs;
  Handler handler;
  std::string_view family;  // the module that serves the route
  std::string_view name;    // its handler's name within that module
  QuickHandler quick = nullptr;
};

inline constexpr std::size_t kDefaultLimit = 65'536;
inline constexpr std::size_t kArtifactLimit = 1'114'112;  // 1 MiB plus 64 KiB
inline constexpr std::size_t kRouteCount = 104;

const std::array<RouteSpec, kRouteCount>& route_table();

namespace handlers {

// 501 text/plain "{METHOD} {path} is not available yet".
Response not_available(const AppState& state, Request& req);

}  // namespace handlers

}  // namespace dadid::daemon::http
