#pragma once

// The one table of the daemon's HTTP API: every method-and-path route with
// its authentication group, request-body limit, handler and load, in registration
// order within each group. The router is built from it and the tests walk
// it. The frame (authentication, 404, 405, limits, content type, JSON
// syntax) holds for every row; the row binds its handler (route_binding.hpp).

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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

struct Inputs {
  bool query = false;  // the route takes a query record
  BodyInput body = BodyInput::None;
  bool query_record = false;  // the query is decoded before the handler runs
  bool body_record = false;   // the body is decoded before the handler runs
};

// What a request runs once admitted: `run` on the blocking pool, after
// `quick` (when set) on the network thread has given no answer.
struct RouteSteps {
  std::function<Response(Request&)> run;
  std::function<std::optional<Response>(Request&)> quick;
  // The answer kept for this request, or that of the same read under way,
  // if one is: tried on the blocking pool before `run`, and before a history
  // read's permit, since it reads nothing.
  std::function<std::optional<Response>(Request&)> kept;
};

struct Deps;

// Decodes what can be decoded from the head (the query record: a refusal is
// the answer) and binds the handler to this request.
using BindRoute = std::expected<RouteSteps, Response> (*)(const SharedState& state,
                                                          const std::shared_ptr<const Deps>& deps, Request& head);

struct RouteHandler {
  Inputs inputs;
  BindRoute bind = nullptr;
};

// What a route reads: History routes fold the ledger's past (sessions,
// events, judgments) and run under the heavy-read permits (heavy_reads.hpp).
enum class Load { Light, History };

struct RouteSpec {
  Method method;
  std::string_view pattern;
  Group group;
  std::optional<std::size_t> body_limit;  // nullopt: the route reads no body
  RouteHandler handler;
  Load load = Load::Light;
};

inline constexpr std::size_t kDefaultLimit = 65'536;
inline constexpr std::size_t kArtifactLimit = 1'114'112;  // 1 MiB plus 64 KiB
inline constexpr std::size_t kRouteCount = 104;

const std::array<RouteSpec, kRouteCount>& route_table();

}  // namespace dadid::daemon::http
