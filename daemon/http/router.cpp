#include "daemon/http/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "dadid_json/reader.hpp"
#include "dadid_json/utf8.hpp"
#include "daemon/http/auth.hpp"

namespace dadid::daemon::http {

using net::server::Admission;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Response> layer(Group group, const AppState& state, const Request& req) {
  switch (group) {
    case Group::Open: return std::nullopt;
    case Group::Bearer: return auth::require_bearer(state, req);
    case Group::Control: return auth::require_control_token(state, req);
    case Group::Ingest: return auth::require_ingest(state, req);
  }
  return Response::empty(500);
}

// The syntax check of a JSON body: the decoder's description, or nullopt.
std::optional<std::string> json_syntax_error(std::string_view body) {
  json::Reader reader(body, json::Reader::Mode::kText);
  if (reader.skip_value() && reader.finish()) return std::nullopt;
  return reader.take_error().text();
}

bool json_body_ok(const RouteSpec& route, const Request& req) {
  const auto* ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct)) return false;
  if (json_syntax_error(req.body)) return false;
  return !route.inputs.body_check || !route.inputs.body_check(req.body);
}

// The refusal of a body the route cannot take, if any (a missing or
// unreadable optional body counts as none).
std::optional<Response> check_body(const RouteSpec& route, Request& req) {
  switch (route.inputs.body) {
    case BodyInput::Json:
      if (auto err = json_syntax_error(req.body)) {
        return Response::text(400, "Failed to parse the request body as JSON: " + *err);
      }
      if (route.inputs.body_check) {
        if (auto err = route.inputs.body_check(req.body)) {
          return Response::text(422, "Failed to deserialize the JSON body into the target type: " + *err);
        }
      }
      break;
    case BodyInput::OptionalJson:
      if (!json_body_ok(route, req)) req.body.clear();
      break;
    case BodyInput::None:
    case BodyInput::Raw: break;
  }
  return std::nullopt;
}

Response run_route(const AppState& state, const RouteSpec& route, Request& req) {
  if (auto refusal = check_body(route, req)) return std::move(*refusal);
  return route.handler(state, req);
}

// A refused body is answered on the network thread too; what the quick
// handler leaves goes to the pool, where the checks run again.
std::optional<Response> run_route_now(const AppState& state, const RouteSpec& route, Request& req) {
  if (auto refusal = check_body(route, req)) return refusal;
  return route.quick(state, req);
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  auto essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  const std::string mime = lower_ascii(essence);
  constexpr std::string_view kApp = "application/";
  if (mime.rfind(kApp, 0) != 0) return false;
  const std::string_view sub = std::string_view(mime).substr(kApp.size());
  if (sub == "json") return true;
  return sub.size() > 5 && sub.ends_with("+json");
}

std::expected<std::shared_ptr<const Router>, std::string> Router::build(SharedState state,
                                                                       std::span<const RouteSpec> routes) {
  std::shared_ptr<Router> r(new Router());
  r->state_ = std::move(state);
  for (const auto& route : routes) {
    const auto id = r->trie_.add(route.pattern);
    if (!id) return std::unexpected("invalid route pattern " + std::string(route.pattern));
    if (*id == r->paths_.size()) r->paths_.emplace_back();
    auto& entry = r->paths_[*id];
    for (const auto* other : entry.routes) {
      if (other->method == route.method) {
        return std::unexpected("route registered twice: " + std::string(method_name(route.method)) + " " +
                               std::string(route.pattern));
      }
    }
    entry.routes.push_back(&route);
    if (route.group > entry.last_group) entry.last_group = route.group;
    ++r->route_count_;
  }
  for (auto& entry : r->paths_) {
    for (const auto* route : entry.routes) {
      if (!entry.allow.empty()) entry.allow += ',';
      entry.allow += method_name(route->method);
      if (route->method == Method::Get) entry.allow += ",HEAD";
    }
  }
  return std::shared_ptr<const Router>(std::move(r));
}

std::string Router::allow(std::string_view pattern) const {
  for (std::size_t i = 0; i < trie_.size(); ++i) {
    if (trie_.pattern(i) == pattern) return paths_[i].allow;
  }
  return {};
}

Admission Router::admit(Request& head) const {
  const auto match = trie_.match(head.path);
  if (!match) return Admission::respond(Response::empty(404));
  const PathEntry& entry = paths_[match->id];

  const std::string_view method = head.method == "HEAD" ? std::string_view("GET") : std::string_view(head.method);
  const RouteSpec* route = nullptr;
  for (const auto* r : entry.routes) {
    if (method_name(r->method) == method) route = r;
  }
  if (auto refusal = layer(route ? route->group : entry.last_group, *state_, head)) {
    return Admission::respond(std::move(*refusal));
  }
  if (!route) {
    auto r = Response::empty(405);
    r.headers.push_back({"allow", entry.allow});
    return Admission::respond(std::move(r));
  }

  for (const auto& [name, raw] : match->captures) {
    auto decoded = net::server::percent_decode(raw);
    if (!json::is_valid_utf8(decoded)) {
      return Admission::respond(Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`"));
    }
    head.params.emplace_back(name, std::move(decoded));
  }
  if (route->inputs.query_check) {
    if (auto err = route->inputs.query_check(head.query)) {
      return Admission::respond(Response::text(400, "Failed to deserialize query string: " + *err));
    }
  }
  if (route->inputs.body == BodyInput::Json) {
    const auto* ct = head.header("content-type");
    if (!ct || !is_json_content_type(*ct)) {
      return Admission::respond(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
  }

  Admission a;
  if (route->inputs.body != BodyInput::None) a.body_limit = route->body_limit;
  a.run = [state = state_, route](Request& req) { return run_route(*state, *route, req); };
  if (route->quick) {
    a.quick = [state = state_, route](Request& req) { return run_route_now(*state, *route, req); };
  }
  return a;
}

Response Router::body_too_large(const Request&) const {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

std::shared_ptr<const Router> router(SharedState state) {
  const auto& table = route_table();
  auto built = Router::build(std::move(state), std::span<const RouteSpec>(table.data(), table.size()));
  if (!built) {
    std::fprintf(stderr, "daziv-ivozer: %s\n", built.error().c_str());
    std::abort();
  }
  return *built;
}

}  // namespace dadid::daemon::http
