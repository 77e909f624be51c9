// Walks the whole route table against a live server on 127.0.0.1:0: the
// counts, every route's token layer, every path's 404/405 answers, the body
// limits, content-type and syntax answers, and HEAD on every GET route.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "daemon/http/route_table.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/ledger.hpp"
#include "unused_ledger.hpp"
#include "components_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using testing::RawHttpConnection;
using testing::RawResponse;

// The three tokens differ so that an answer tells which layer took the request: LiveServer
// configures all three, or leaves the control one out, and group_token and foreign_token choose
// among them for each route.
constexpr std::string_view kBearer = "bearer-secret";
constexpr std::string_view kCapture = "capture-secret";
constexpr std::string_view kControl = "control-secret";

// Runs a real server on its own thread over a fresh ledger in a temporary directory, for as long
// as the object lives. Requests reach it only through port().
class LiveServer {
 public:
  // Each step throws on failure before the thread starts. A constructor that throws never runs its
  // destructor, so the join there always has a started thread to wait for.
  explicit LiveServer(bool with_control) : shutdown_() {
    auto ledger = store::open_ledger(dir_ / "ledger.sqlite");
    if (!ledger) throw std::runtime_error(ledger.error().display());
    auto state = testfix::stand_in_state(std::string(kBearer), *ledger)
                     .with_capture_token(std::string(kCapture))
                     .with_control_token(with_control ? std::optional<std::string>(std::string(kControl))
                                                      : std::nullopt);
    // Port 0 lets the system choose a free port, so tests can run side by side; port() gives the
    // one that was bound.
    auto bound = Server::bind("127.0.0.1:0", router(std::make_shared<const AppState>(std::move(state))));
    if (!bound) throw std::runtime_error(bound.error().display());
    server_.emplace(std::move(*bound));
    // Started last, because the lambda reaches server_ and shutdown_ through `this` and both must
    // be complete by then.
    thread_ = std::thread([this] { server_->serve(shutdown_.subscribe()); });
  }
  ~LiveServer() {
    // The signal has to come before the join: serve() is what the thread runs, and join() waits
    // for it to return. The join must also finish before the members go, since the thread uses
    // them.
    shutdown_.send_shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Members are destroyed from the bottom up, so the directory that holds the ledger file goes
  // after the server that works on it.
  testing::TempDir dir_;
  ShutdownSender shutdown_;
  std::optional<Server> server_;
  std::thread thread_;
};

// One request with exact header bytes on a fresh connection.
RawResponse send(std::uint16_t port, std::string_view method, std::string_view path,
                 std::optional<std::string> authorization, const std::string& body = {},
                 std::optional<std::string> content_type = std::nullopt) {
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (authorization) req += "Authorization: " + *authorization + "\r\n";
  if (content_type) req += "Content-Type: " + *content_type + "\r\n";
  // POST and PUT state a length even for an empty body ("Content-Length: 0"). Other methods send
  // the header only when there is a body, so a plain GET, DELETE or PATCH carries none.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // An answer to HEAD may state a Content-Length with no body after it, so the reader is told
  // which kind of answer to expect.
  return testing::raw_http(port, req, method == "HEAD");
}

// A concrete path for a pattern: every capture becomes "x1".
std::string concrete(std::string_view pattern) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    // The search starts after `pos` so that it passes the slash the segment begins with; each
    // segment keeps its leading slash. For "/sessions/:session_id" the first hit is at 9, giving
    // "/sessions"; the second search finds nothing, the rest "/:session_id" becomes "/x1", and the
    // result is "/sessions/x1".
    const auto slash = pattern.find('/', pos + 1);
    const auto seg = pattern.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // The size check comes first because a segment may be a lone "/", which has no second
    // character to look at.
    out += seg.size() > 1 && seg[1] == ':' ? std::string("/x1") : std::string(seg);
    if (slash == std::string_view::npos) break;
    pos = slash;
  }
  return out;
}

// Changes ASCII letters only, so "/health" becomes "/HEALTH" while slashes and digits stay. The
// 404 test uses it to show that paths match by exact case.
std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The Authorization value that opens a group. An open group gives nullopt, which makes send()
// leave the header out altogether.
std::optional<std::string> group_token(Group g) {
  switch (g) {
    case Group::Open: return std::nullopt;
    case Group::Bearer: return "Bearer " + std::string(kBearer);
    case Group::Control: return "Bearer " + std::string(kControl);
    case Group::Ingest: return "Bearer " + std::string(kCapture);
  }
  return std::nullopt;
}

// A token the group does not accept.
std::string foreign_token(Group g) {
  // The ingest group has to get the control token here, since ingest routes accept the bearer
  // token as well as the capture token. Open routes also land in the default case, where the token
  // makes no difference.
  switch (g) {
    case Group::Bearer: return "Bearer " + std::string(kCapture);
    case Group::Control: return "Bearer " + std::string(kBearer);
    default: return "Bearer " + std::string(kControl);
  }
}

// A JSON text of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  std::string s = "{\"pad\":\"";
  // The opening text is 8 bytes and the closing quote and brace are 2, so a size of 100 gets 90
  // letters of padding. The size must be at least 10, or the unsigned subtraction wraps round.
  s += std::string(size - s.size() - 2, 'p');
  s += "\"}";
  return s;
}

// A new route changes the table size, one method count and one group count, and the path count too
// if its pattern is new. The method counts and the group counts each add up to 104, so every route
// has one of these four methods and one of these four groups.
TEST(RouteTable, CountsArePinned) {
  const auto& table = route_table();
  std::map<Method, int> by_method;
  std::map<Group, int> by_group;
  std::set<std::string_view> paths;
  for (const auto& r : table) {
    ++by_method[r.method];
    ++by_group[r.group];
    paths.insert(r.pattern);
  }
  EXPECT_EQ(table.size(), 104u);
  EXPECT_EQ(paths.size(), 92u);
  EXPECT_EQ(by_method[Method::Get], 54);
  EXPECT_EQ(by_method[Method::Post], 37);
  EXPECT_EQ(by_method[Method::Put], 8);
  EXPECT_EQ(by_method[Method::Delete], 5);
  EXPECT_EQ(by_group[Group::Bearer], 74);
  EXPECT_EQ(by_group[Group::Control], 23);
  EXPECT_EQ(by_group[Group::Ingest], 6);
  EXPECT_EQ(by_group[Group::Open], 1);

  auto built = router(std::make_shared<const AppState>(testfix::state_with_unused_ledger("b")));
  EXPECT_EQ(built->path_count(), 92u);
  EXPECT_EQ(built->route_count(), 104u);
  // The table has no HEAD rows; the router adds HEAD to the allowed methods wherever a path has
  // GET. "/feedback" has only POST and so gets no HEAD.
  EXPECT_EQ(built->allow("/settings/nudge"), "GET,HEAD,PUT");
  EXPECT_EQ(built->allow("/model/key"), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(built->allow("/sessions"), "GET,HEAD,POST");
  EXPECT_EQ(built->allow("/reveal/analysis"), "GET,HEAD,DELETE");
  EXPECT_EQ(built->allow("/health"), "GET,HEAD");
  EXPECT_EQ(built->allow("/feedback"), "POST");

  // A repeated method and path is refused at build time.
  std::array<RouteSpec, 2> twice{table[0], table[0]};
  auto dup = Router::build(std::make_shared<const AppState>(testfix::state_with_unused_ledger("b")), twice);
  ASSERT_FALSE(dup);
  // The message names the first row of the table, so moving another route to the front changes the
  // expected text.
  EXPECT_EQ(dup.error(), "route registered twice: GET /status");
}

TEST(RouteTable, EveryRouteRefusesBadTokens) {
  // The second round starts a server with no control token, where the control routes must answer
  // 503 instead of 401.
  for (const bool with_control : {true, false}) {
    LiveServer server(with_control);
    for (const auto& r : route_table()) {
      const std::string path = concrete(r.pattern);
      const auto method = method_name(r.method);
      // The right token for the route, so that the malformed headers below fail by their form
      // alone: a lower-case scheme, two spaces, no scheme, or extra bytes after the token.
      const std::string tok(r.group == Group::Control ? kControl : r.group == Group::Ingest ? kCapture : kBearer);
      const std::vector<std::optional<std::string>> bad = {
          std::nullopt,
          "bearer " + tok,
          "Bearer  " + tok,
          tok,
          "Bearer " + tok + "\xC3\xA9",
          foreign_token(r.group),
      };
      for (const auto& auth : bad) {
        const auto res = send(server.port(), method, path, auth);
        SCOPED_TRACE(std::string(method) + " " + path + " auth=" + auth.value_or("<none>"));
        // An open route answers 200 whatever the header holds, even a malformed one.
        if (r.group == Group::Open) {
          EXPECT_EQ(res.status, 200);
        } else if (r.group == Group::Control && !with_control) {
          EXPECT_EQ(res.status, 503);
          EXPECT_EQ(res.body, "");
        } else {
          EXPECT_EQ(res.status, 401);
          EXPECT_EQ(res.body, "");
          EXPECT_FALSE(res.has_header("www-authenticate"));
        }
      }
      if (r.group == Group::Control && !with_control) {
        // Without a configured control token, even the value that would otherwise be right gets
        // 503.
        EXPECT_EQ(send(server.port(), method, path, "Bearer " + std::string(kControl)).status, 503) << path;
      }
    }
  }
}

TEST(RouteTable, EveryPathAnswers404And405) {
  LiveServer server(true);
  std::map<std::string_view, Group> last_group;
  for (const auto& r : route_table()) {
    // emplace() leaves an existing entry alone and reports it through `fresh`. For a path that
    // several groups share, the map ends up with the group that is highest in enumerator order,
    // which has to agree with the order in which the router merges the groups.
    auto [it, fresh] = last_group.emplace(r.pattern, r.group);
    if (!fresh && r.group > it->second) it->second = r.group;
  }
  for (const auto& [pattern, group] : last_group) {
    const std::string path = concrete(pattern);
    SCOPED_TRACE(path);
    // A trailing slash, a change of case and an unknown prefix each miss the table. They are sent
    // without a token, so a 404 also shows that an unknown path is answered before any token
    // check.
    for (const std::string& miss : {path + "/", upper(path), "/nope" + path}) {
      const auto res = send(server.port(), "GET", miss, std::nullopt);
      EXPECT_EQ(res.status, 404) << miss;
      EXPECT_EQ(res.body, "");
    }
    // No route uses PATCH, so it is a method that every path lacks. The token must suit the group
    // found above, because the token layer runs first and would answer 401 in place of 405.
    const auto res = send(server.port(), "PATCH", path, group_token(group));
    EXPECT_EQ(res.status, 405);
    EXPECT_TRUE(res.has_header("allow"));
    EXPECT_EQ(res.body, "");
  }
  // The layer of the group merged last runs for a method the path lacks.
  EXPECT_EQ(send(server.port(), "PATCH", "/settings/nudge", "Bearer " + std::string(kBearer)).status, 401);
  const auto patched = send(server.port(), "PATCH", "/settings/nudge", "Bearer " + std::string(kControl));
  EXPECT_EQ(patched.status, 405);
  EXPECT_EQ(patched.header("allow"), "GET,HEAD,PUT");
  // Both tokens get as far as the 405, which shows that the ingest layer is the one that runs for
  // "/sessions"; with no token at all the answer is still 401.
  EXPECT_EQ(send(server.port(), "PATCH", "/sessions", "Bearer " + std::string(kCapture)).status, 405);
  EXPECT_EQ(send(server.port(), "PATCH", "/sessions", "Bearer " + std::string(kBearer)).status, 405);
  EXPECT_EQ(send(server.port(), "PATCH", "/sessions", std::nullopt).status, 401);
}

TEST(RouteTable, BodiesContentTypesAndHead) {
  LiveServer server(true);
  int body_routes = 0;
  for (const auto& r : route_table()) {
    const std::string path = concrete(r.pattern);
    const auto method = method_name(r.method);
    const auto auth = group_token(r.group);
    SCOPED_TRACE(std::string(method) + " " + path);
    const Inputs& inputs = r.handler.inputs;
    if (inputs.body != BodyInput::None) {
      ++body_routes;
      // This is fatal because the next requests dereference the limit to build their bodies.
      ASSERT_TRUE(r.body_limit);
      const std::string ct = "application/json";
      const auto at_limit = send(server.port(), method, path, auth, json_of_size(*r.body_limit), ct);
      // The padded object is valid JSON but need not be a valid record, so routes may refuse it in
      // their own way. All that matters here is that the limit itself is allowed and one byte more
      // is not.
      EXPECT_NE(at_limit.status, 413);
      const auto over = send(server.port(), method, path, auth, json_of_size(*r.body_limit + 1), ct);
      if (inputs.body == BodyInput::OptionalJson) {
        // An optional body too large to read is drained and counts as none.
        const auto none = send(server.port(), method, path, auth);
        EXPECT_EQ(over.status, none.status);
        EXPECT_EQ(over.body, none.body);
      } else {
        EXPECT_EQ(over.status, 413);
        EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
      }
    }
    if (inputs.body == BodyInput::Json) {
      // The body is valid JSON, so only the content type can cause the refusal; the next request
      // shows that a missing type is refused like a wrong one.
      const auto plain = send(server.port(), method, path, auth, "{}", "text/plain");
      EXPECT_EQ(plain.status, 415);
      EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
      const auto missing = send(server.port(), method, path, auth, "{}");
      EXPECT_EQ(missing.status, 415);
      const auto broken = send(server.port(), method, path, auth, "{\"a\":", "application/json");
      EXPECT_EQ(broken.status, 400);
      // rfind() with position 0 tests for a prefix; the parser's own words follow it and are not
      // pinned.
      EXPECT_EQ(broken.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << broken.body;
      const auto empty = send(server.port(), method, path, auth, "", "application/json");
      // For a route that requires JSON, an empty body is a syntax fault, not an absent body.
      EXPECT_EQ(empty.status, 400);
      const auto trailing = send(server.port(), method, path, auth, "{} x", "application/json");
      EXPECT_EQ(trailing.status, 400);
      // A JSON type with a suffix and parameters is a JSON type. (Past the
      // type check a route with its record refuses a string.)
      const auto suffixed =
          send(server.port(), method, path, auth, "\"x\"", "application/vnd.x+json; charset=utf-8");
      if (inputs.body_record) EXPECT_EQ(suffixed.status, 422);
      else EXPECT_NE(suffixed.status, 415);
    }
    if (inputs.body == BodyInput::OptionalJson) {
      // An unreadable optional body counts as none; it is not refused.
      const auto none = send(server.port(), method, path, auth);
      // The answer must match the one for no body at all, whether the type is wrong or the type is
      // right and the text is broken.
      EXPECT_EQ(send(server.port(), method, path, auth, "{", "text/plain").status, none.status);
      EXPECT_EQ(send(server.port(), method, path, auth, "{", "application/json").status, none.status);
      EXPECT_LT(none.status, 500);
    }
    if (r.method == Method::Get && r.pattern == "/stream") {
      // The body never ends: compare the heads.
      RawHttpConnection get_conn(server.port());
      get_conn.send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: " + *auth + "\r\n\r\n");
      const auto get = get_conn.read_head();
      const auto head = send(server.port(), "HEAD", path, auth);
      EXPECT_EQ(get.status, 200);
      EXPECT_EQ(head.status, get.status);
      EXPECT_EQ(head.header("content-type"), get.header("content-type"));
      EXPECT_EQ(head.header("transfer-encoding"), get.header("transfer-encoding"));
    } else if (r.method == Method::Get) {
      // HEAD: same status and head, no body (the next answer on the
      // connection reads cleanly).
      const auto get = send(server.port(), "GET", path, auth);
      // The connection stays open after the HEAD so that a second request can follow. Body bytes
      // sent by mistake would be read as the start of the next answer and spoil the checks on it.
      RawHttpConnection conn(server.port());
      std::string head = "HEAD " + path + " HTTP/1.1\r\nHost: a\r\n";
      if (auth) head += "Authorization: " + *auth + "\r\n";
      conn.send(head + "\r\n");
      const auto h = conn.read_response(true);
      EXPECT_EQ(h.status, get.status);
      EXPECT_EQ(h.header("content-length"), get.header("content-length"));
      EXPECT_EQ(h.header("content-type"), get.header("content-type"));
      // "/health" needs no token and has a fixed body, so any leftover bytes show up at once.
      conn.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
      const auto next = conn.read_response();
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, R"({"status":"ok"})");
    }
  }
  EXPECT_EQ(body_routes, 35);  // 33 JSON, the optional JSON of keep, the raw artifact bytes
}

TEST(RouteTable, FrameEdgeCases) {
  LiveServer server(true);
  const auto port = server.port();
  const std::string bearer = "Bearer " + std::string(kBearer);

  RawResponse res;
  // A capture that is not UTF-8 once decoded; one that is passes the frame.
  res = send(port, "GET", "/guidance/%FF%FE", bearer);
  // %FF%FE decodes to two bytes that can never occur in UTF-8, while %C3%A9 is a valid two-byte
  // character.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid URL: Invalid UTF-8 in `event_id`");
  EXPECT_EQ(send(port, "GET", "/guidance/%C3%A9", bearer).status, 200);
  EXPECT_EQ(send(port, "GET", "/guidance/%FF%FE", std::nullopt).status, 401);  // the token comes first

  // Only the first Authorization header counts.
  auto two = [&](const std::string& first, const std::string& second) {
    return testing::raw_http(port, "GET /sessions HTTP/1.1\r\nHost: a\r\nAuthorization: " + first +
                                       "\r\nAuthorization: " + second + "\r\n\r\n")
        .status;
  };
  // Both orders are needed: a server that took any matching header would pass this one and fail
  // the next.
  EXPECT_EQ(two(bearer, "Bearer wrong"), 200);
  EXPECT_EQ(two("Bearer wrong", bearer), 401);

  // The capture token opens the ingest route of "/sessions", not its bearer route.
  const std::string capture = "Bearer " + std::string(kCapture);
  // (Past the token, "{}" is no session: 422.)
  EXPECT_EQ(send(port, "POST", "/sessions", capture, "{}", "application/json").status, 422);
  EXPECT_EQ(send(port, "GET", "/sessions", capture).status, 401);
  EXPECT_EQ(send(port, "POST", "/sessions", bearer, "{}", "application/json").status, 422);
  // The bearer token reads the merge-guard mode and may not change it.
  // (Past the token, "{}" is no mode: 422.)
  EXPECT_EQ(send(port, "GET", "/settings/merge-guard", bearer).body, R"({"mode":"advisory"})");
  // The same request gets 401 with the bearer token and 422 with the control token, so the token
  // is checked before the body is read as a record.
  EXPECT_EQ(send(port, "PUT", "/settings/merge-guard", bearer, "{}", "application/json").status, 401);
  EXPECT_EQ(send(port, "PUT", "/settings/merge-guard", "Bearer " + std::string(kControl), "{}", "application/json")
                .status,
            422);

  // A body sent to a route that reads none is ignored.
  res = send(port, "GET", "/health", std::nullopt, std::string(200'000, 'x'));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
  // A tab in place of the space is not the scheme.
  EXPECT_EQ(send(port, "GET", "/sessions", "Bearer\t" + std::string(kBearer)).status, 401);
}

// With an empty token configured, the header "Bearer " presents an equally empty one, and a plain
// comparison would let it in. Both a bearer route and an ingest route must refuse it.
TEST(RouteTable, EmptyBearerTokenRefusesEverything) {
  auto state = std::make_shared<const AppState>(testfix::state_with_unused_ledger(std::string()));
  auto bound = Server::bind("127.0.0.1:0", router(state));
  ASSERT_TRUE(bound);
  ShutdownSender stop;
  // The thread holds references to `bound` and `stop`, so it must be joined before this function
  // returns. The checks after this line are therefore non-fatal: an early return would destroy a
  // running thread object and end the process.
  std::thread t([&] { bound->serve(stop.subscribe()); });
  EXPECT_EQ(send(bound->port(), "GET", "/sessions", std::string("Bearer ")).status, 401);
  EXPECT_EQ(send(bound->port(), "POST", "/sessions", std::string("Bearer "), "{}", "application/json").status, 401);
  stop.send_shutdown();
  t.join();
}

}  // namespace
}  // namespace dadid::daemon::http
