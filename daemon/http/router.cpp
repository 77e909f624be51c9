/*
 * Turns a list of route rows into an immutable router and decides, from the head of a request,
 * whether it is refused or which steps will run for it. Building adds the patterns to a trie whose
 * ids index a parallel list of path entries, each holding the rows, the Allow text and the
 * strictest group of one path. Admission then goes through path, authentication, method, captures,
 * query and content type in that order, and the first failure is the answer. The JSON helpers
 * serve the body checks, some of which can only happen once the body has been read.
 */
#include "daemon/http/router.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "dadid_json/reader.hpp"
#include "dadid_json/utf8.hpp"
#include "daemon/http/auth.hpp"
#include "daemon/http/deps.hpp"
#include "daemon/http/route_binding.hpp"

namespace dadid::daemon::http {

using net::server::Admission;

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of
// multi-byte characters pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs the credential check that belongs to a group. An empty result lets the request go on; a
// response is the refusal to send back as it is.
std::optional<Response> layer(Group group, const AppState& state, const Request& req) {
  switch (group) {
    case Group::Open: return std::nullopt;
    case Group::Bearer: return auth::require_bearer(state, req);
    case Group::Control: return auth::require_control_token(state, req);
    case Group::Ingest: return auth::require_ingest(state, req);
  }
  // Reached only when the group holds a value outside the enum. It answers 500 instead of
  // returning nullopt, which the caller would take as admission.
  return Response::empty(500);
}

}  // namespace

// Returns nullopt for well-formed text and the reader's message otherwise, so a value in the
// result means failure. The body is only skipped through, not turned into a record.
std::optional<std::string> json_syntax_error(std::string_view body) {
  json::Reader reader(body, json::Reader::Mode::kText);
  // The order matters: finish runs only after a whole value has been skipped, and a failure of
  // either call leaves its error in the reader for the next line to take.
  if (reader.skip_value() && reader.finish()) return std::nullopt;
  return reader.take_error().text();
}

// Tells whether an optional body can be used as JSON. Admission does not answer 415 for such
// routes, so a missing or foreign content type has to be noticed here, where it yields false and
// not a refusal. It looks at the body, so it must not be called before the body has been read.
bool route_detail::readable_optional_json(const Request& req) {
  const auto* ct = req.header("content-type");
  // The null test must come first because a missing header is a null pointer. The syntax scan
  // comes last, so a body with the wrong content type is not scanned at all.
  return ct && is_json_content_type(*ct) && !json_syntax_error(req.body);
}

// The views point at string literals and so stay valid for the life of the program. Admission
// compares them byte for byte with the request's method, which makes matching case-sensitive:
// "get" finds no row.
std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  // Only a value outside the enum gets here; the switch covers the four declared methods.
  return "GET";
}

// Accepts application/json and application types with a +json suffix, ignoring case and
// parameters. "Application/JSON; charset=utf-8" is cut to "Application/JSON", lowered, and leaves
// "json", which passes; "text/json" fails on the prefix.
bool is_json_content_type(std::string_view value) {
  // Without a semicolon find returns npos, and substr then keeps the whole value.
  auto essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  // Kept in a named string because sub below is a view into it.
  const std::string mime = lower_ascii(essence);
  constexpr std::string_view kApp = "application/";
  // Starting rfind at position 0 makes this a pure prefix test that does not search the rest of
  // the string.
  if (mime.rfind(kApp, 0) != 0) return false;
  const std::string_view sub = std::string_view(mime).substr(kApp.size());
  if (sub == "json") return true;
  // Something must stand before the suffix: "problem+json" has 12 characters and passes, while a
  // bare "+json" has exactly 5 and fails.
  return sub.size() > 5 && sub.ends_with("+json");
}

// Builds the router completely or returns a message naming the offending pattern; no half-built
// router escapes. The state must not be null, and the rows behind the span must outlive the
// router, which stores pointers to them. A null heavy argument means a fresh set of permits of the
// default size, while passing one in lets the caller share or size it.
std::expected<std::shared_ptr<const Router>, std::string> Router::build(SharedState state,
                                                                       std::span<const RouteSpec> routes,
                                                                       std::shared_ptr<HeavyReads> heavy) {
  std::shared_ptr<Router> r(new Router());
  r->state_ = std::move(state);
  // Must follow the line above, since the dependencies are made from the stored state and the
  // parameter has already been moved from.
  r->deps_ = std::make_shared<const Deps>(Deps::from(*r->state_));
  r->heavy_ = heavy ? std::move(heavy) : HeavyReads::create(HeavyReads::default_permits());
  for (const auto& route : routes) {
    const auto id = r->trie_.add(route.pattern);
    if (!id) return std::unexpected("invalid route pattern " + std::string(route.pattern));
    // Ids serve as indexes into paths_, so a pattern seen for the first time must get the next
    // free index, and one seen before gets its old id. GET /sessions opens an entry, and the later
    // POST /sessions finds that entry and adds its method to it.
    if (*id == r->paths_.size()) r->paths_.emplace_back();
    auto& entry = r->paths_[*id];
    for (const auto* other : entry.routes) {
      // A repeated method on one path stops the build. Admission does not stop at the first match,
      // so without this check the later row would silently replace the earlier one.
      if (other->method == route.method) {
        return std::unexpected("route registered twice: " + std::string(method_name(route.method)) + " " +
                               std::string(route.pattern));
      }
    }
    // Stores the address of the caller's row, not a copy, which is why the loop variable has to be
    // a reference.
    entry.routes.push_back(&route);
    // Relies on the declaration order of Group: Open, Bearer, Control, Ingest. A path with Bearer
    // and Control rows, such as /model/key, ends up with Control. Reordering the enum would change
    // which check guards methods the path does not have.
    if (route.group > entry.last_group) entry.last_group = route.group;
    ++r->route_count_;
  }
  // Runs only after the rows are all registered, because rows for one path need not be adjacent.
  // The text is made once here and then reused for each 405.
  for (auto& entry : r->paths_) {
    for (const auto* route : entry.routes) {
      if (!entry.allow.empty()) entry.allow += ',';
      entry.allow += method_name(route->method);
      // HEAD is listed since admission serves it through the GET row. For /model/key, with GET,
      // PUT and DELETE rows, the result is "GET,HEAD,PUT,DELETE".
      if (route->method == Method::Get) entry.allow += ",HEAD";
    }
  }
  return std::shared_ptr<const Router>(std::move(r));
}

// Looks up the Allow text by the pattern as registered, for example "/sessions/:session_id", and
// not by a concrete request path. It compares the patterns one by one and returns an empty string
// when none is equal. Position i means the same path in the trie and in paths_.
std::string Router::allow(std::string_view pattern) const {
  for (std::size_t i = 0; i < trie_.size(); ++i) {
    if (trie_.pattern(i) == pattern) return paths_[i].allow;
  }
  return {};
}

// Decides on a request before its body is read and returns either a finished response or the steps
// to run. An unknown path gets 404 before any credential check, whereas a known path with an
// unsupported method must pass authentication before it learns of the 405. Decoded captures are
// added to head, which is why it is not const.
Admission Router::admit(Request& head) const {
  const auto match = trie_.match(head.path);
  if (!match) return Admission::respond(Response::empty(404));
  const PathEntry& entry = paths_[match->id];

  // Only the lookup treats HEAD as GET; head.method itself keeps its value for later steps.
  const std::string_view method = head.method == "HEAD" ? std::string_view("GET") : std::string_view(head.method);
  const RouteSpec* route = nullptr;
  for (const auto* r : entry.routes) {
    // The loop needs no early exit, because build allows at most one row per method on a path.
    if (method_name(r->method) == method) route = r;
  }
  // With no row for the method there is no group to take, so the path's highest one applies. PATCH
  // /model/key is checked for the control token, and without it the caller gets that refusal and
  // not the list of allowed methods.
  if (auto refusal = layer(route ? route->group : entry.last_group, *state_, head)) {
    return Admission::respond(std::move(*refusal));
  }
  if (!route) {
    auto r = Response::empty(405);
    r.headers.push_back({"allow", entry.allow});
    return Admission::respond(std::move(r));
  }

  // Captures are decoded after matching, so an encoded slash (%2F) inside a segment cannot change
  // which route was chosen; it only shows up in the parameter value.
  for (const auto& [name, raw] : match->captures) {
    auto decoded = net::server::percent_decode(raw);
    // Percent escapes can produce arbitrary bytes. %FF, for instance, becomes a byte that cannot
    // occur in UTF-8 and ends in a 400 naming the parameter.
    if (!json::is_valid_utf8(decoded)) {
      return Admission::respond(Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`"));
    }
    head.params.emplace_back(name, std::move(decoded));
  }
  // Comes after the captures so that the binder finds head.params filled. A refused query is
  // answered here, ahead of the content type check, so a request with both faults gets the query's
  // response and not the 415.
  auto steps = route->handler.bind(state_, deps_, head);
  if (!steps) return Admission::respond(std::move(steps.error()));
  const BodyInput body = route->handler.inputs.body;
  // Applies to required JSON only. Raw bodies may have any type, and for optional ones a wrong
  // type counts as having no body.
  if (body == BodyInput::Json) {
    const auto* ct = head.header("content-type");
    if (!ct || !is_json_content_type(*ct)) {
      return Admission::respond(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
  }

  Admission a;
  // A row's limit is used only if its handler takes a body; for other handlers the number in the
  // table has no effect.
  if (body != BodyInput::None) a.body_limit = route->body_limit;
  // An optional body too large to read is no body, like an unreadable one.
  a.over_limit_is_no_body = body == BodyInput::OptionalJson;
  // The permit guard goes around run alone and must be applied before the kept step is wrapped
  // around the result. In the opposite order the kept lookup would itself sit behind the guard.
  a.run = route->load == Load::History ? heavy_->guard(std::move(steps->run)) : std::move(steps->run);
  if (steps->kept) {
    // A kept answer, or one being read by another request, needs no read of
    // its own, so it waits in no line for a permit.
    a.run = [kept = std::move(steps->kept), run = std::move(a.run)](Request& req) {
      // An empty result means there was nothing to reuse, and the request falls through to run,
      // with its permit guard if the route has one.
      if (auto answer = kept(req)) return std::move(*answer);
      return run(req);
    };
  }
  // Left outside both wrappers, so an answer given by this step costs neither a kept lookup nor a
  // permit.
  a.quick = std::move(steps->quick);
  return a;
}

// The answer is the same for each route, so the request is ignored. Routes with an optional body
// are admitted with over_limit_is_no_body set, which treats an oversized body as absent.
Response Router::body_too_large(const Request&) const {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

// Builds the router over the daemon's own table, with default permits because no heavy argument is
// passed. The table has static storage, which meets build's demand that the rows outlive the
// router.
std::shared_ptr<const Router> router(SharedState state) {
  const auto& table = route_table();
  auto built = Router::build(std::move(state), std::span<const RouteSpec>(table.data(), table.size()));
  // The rows are compile-time constants, so an error here means a bad pattern or a duplicate in
  // the table, and a retry would fail the same way. The process prints the message and aborts, so
  // callers need not handle a null router.
  if (!built) {
    std::fprintf(stderr, "daziv-ivozer: %s\n", built.error().c_str());
    std::abort();
  }
  return *built;
}

}  // namespace dadid::daemon::http
