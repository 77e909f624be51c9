// The model server's frame over real loopback HTTP: the route table walked
// through every layer (404, 405, HEAD, 413, tokens, CORS, request ids, the
// Host check), the probe table in every load state, the metrics text, and
// `serve` with a gated fake engine loader.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "dadid_net/http_server.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/server/auth.hpp"
#include "slm/server/h2c.hpp"
#include "slm/server/log.hpp"
#include "slm/server/metrics.hpp"
#include "slm/server/router.hpp"
#include "slm/server/serve.hpp"

namespace qs = qx_slm::server;
namespace metrics = qx_slm::server::metrics;
using dadid::testing::raw_http;
using dadid::testing::RawHttpConnection;
using dadid::testing::RawResponse;

namespace {

// Engines for the state only: the frame's routes never call them.
class FakeChat final : public qx_slm::ChatEngine {
 public:
  qx_slm::Result<qx_slm::GenerateOutput> generate(std::string_view, const qx_slm::GenerateParams&) override {
    return qx_slm::fail("the fake chat engine does not generate");
  }
  qx_slm::Result<std::pair<std::size_t, std::size_t>> generate_streaming(std::string_view, const qx_slm::GenerateParams&,
                                                                        const qx_slm::PieceSink&) override {
    return qx_slm::fail("the fake chat engine does not generate");
  }
};
class FakeEmbed final : public qx_slm::EmbeddingEngine {
 public:
  qx_slm::Result<std::vector<std::vector<float>>> embed(std::span<const std::string>) override {
    return qx_slm::fail("the fake embedding engine does not embed");
  }
};

// The frame's table plus routes that show what a handler sees.
std::vector<qs::RouteSpec> test_table() {
  auto t = qs::route_table();
  // Counts the header in both spellings and puts the count before the value, so an id added beside
  // the client's own would show as "2 ..." instead of "1 abc".
  t.push_back({"GET", "/test/request-id", false, false, [](const qs::AppState&, qs::Request& r) {
                 int n = 0;
                 for (const auto& h : r.headers) n += (h.name == "x-request-id" || h.name == "X-Request-ID");
                 return qs::Response::text(200, std::to_string(n) + " " + *r.header("x-request-id"));
               }});
  // The query string is the status to answer with: `/test/status?503` gives an empty 503. It must
  // start with a number, or `std::stoi` throws.
  t.push_back({"GET", "/test/status", false, false, [](const qs::AppState&, qs::Request& r) {
                 return qs::Response::empty(std::stoi(r.query));
               }});
  // Answers with the size of the body and not its bytes, so a body of one MiB can be checked
  // against a short string.
  t.push_back({"POST", "/test/body", true, true, [](const qs::AppState&, qs::Request& r) {
                 return qs::Response::text(200, std::to_string(r.body.size()));
               }});
  // Five events with 60 ms after each keep the stream open for about 300 ms, long enough for a
  // test to stop the server after the first one. A refused write ends the stream early.
  t.push_back({"GET", "/test/stream", false, false, [](const qs::AppState&, qs::Request&) {
                 qs::Response r;
                 r.headers.push_back({"content-type", "text/event-stream"});
                 r.stream = [](dadid::net::server::ChunkSink& sink) {
                   for (int i = 0; i < 5; ++i) {
                     if (!sink.write("data: " + std::to_string(i) + "\n\n")) return;
                     std::this_thread::sleep_for(std::chrono::milliseconds(60));
                   }
                 };
                 return r;
               }});
  // The 400 ms leave room for a test that waits 100 ms and then stops the server while this
  // handler is still running.
  t.push_back({"GET", "/test/slow", false, false, [](const qs::AppState&, qs::Request&) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
                 return qs::Response::text(200, "done");
               }});
  return t;
}

// Runs a real listener on a free loopback port for the length of one test. The router is shared
// with the server, so a test can reach the state the handlers see through `state` and move it
// while requests are served. A test that calls `stop` itself causes a second stop in the
// destructor.
class RouterServer {
 public:
  explicit RouterServer(qs::RouterConfig config, bool http2 = false) {
    router_ = std::make_shared<qs::Router>(std::move(config), test_table());
    dadid::net::server::ServerOptions options;
    // Installed only on request, so the other tests run against a listener without the HTTP/2
    // hook.
    if (http2) options.http2 = qs::serve_http2_connection;
    options.streams_finish_on_stop = true;  // as the model server runs it
    server_ = std::move(*dadid::net::server::HttpServer::bind("127.0.0.1:0", router_, options));
    // Started last: the thread uses `server_`, which must be set by then.
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~RouterServer() {
    // Has to come before the join, which waits for `serve` to return.
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }
  // Gives a const view. A test that wants to change the load state copies it and calls the setter
  // on the copy, which works because copies share that state.
  const qs::AppState& state() const { return router_->state(); }

 private:
  std::shared_ptr<qs::Router> router_;
  std::unique_ptr<dadid::net::server::HttpServer> server_;
  std::thread thread_;
};

// An empty `tokens` leaves the server without tokens, which turns on the check of the Host header;
// an empty `cors` leaves OPTIONS requests to the routes.
qs::RouterConfig config(std::string tokens = "", std::string cors = "") {
  return qs::RouterConfig{qs::AppState("qwen3-0.6b", 4, qs::auth::parse_api_tokens(tokens)),
                          qs::build_cors_layer(cors), "127.0.0.1"};
}

// Each line in `extra` must end in CRLF, since the blank line that closes the head follows it
// directly. HEAD is passed on separately because its answer declares a content-length but carries
// no body to read.
RawResponse get(std::uint16_t port, std::string_view path, std::string extra = "", std::string method = "GET") {
  return raw_http(port, method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n",
                  method == "HEAD");
}

// Finds the whole line of one metric. The newline before the name and the space after it keep out
// comment lines and longer names that contain this one; a metric on the very first line would not
// be found. In "\na 1\n" the match is at 0 and the next newline at 4, so 3 characters from
// position 1 give "a 1".
std::string metric_line(const std::string& text, std::string_view name) {
  const auto at = text.find("\n" + std::string(name) + " ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

}  // namespace

// The rows fix the order of the layers as well as the answers: size comes before the token, and
// the token before the method. So `/v1/models` with a POST is 413 when the declared body is too
// large, 401 without a token, and 405 only with a good one.
TEST(FrameRouting, TheRouteTableThroughEveryLayer) {
  RouterServer s(config("tok, other"));
  const std::string good = "Authorization: Bearer tok\r\n";
  // An empty `allow` means that the answer must not carry a value in that header.
  struct Case {
    std::string method;
    std::string path;
    std::string extra;
    int status;
    std::string allow;  // expected allow header, if any
  };
  // The lengths sit around the limit of 1,048,576 bytes: 1,048,577 is one too many. The 413 on
  // `/nope` shows that size is judged even where no route matches. The token "other" is accepted
  // although a space precedes it in the setting, and the scheme is matched in lower case too.
  const Case cases[] = {
      {"GET", "/nope", "", 404, ""},
      {"GET", "/health?probe=1", "", 200, ""},
      {"GET", "/health/", "", 404, ""},
      {"POST", "/health", "Content-Length: 0\r\n", 405, "GET,HEAD"},
      {"OPTIONS", "/health", "", 405, "GET,HEAD"},
      {"GET", "/ready", "", 503, ""},
      {"GET", "/startup", "", 503, ""},
      {"GET", "/metrics", "", 200, ""},
      {"GET", "/v1/models", "", 401, ""},
      {"GET", "/v1/models", good, 200, ""},
      {"GET", "/v1/models", "Authorization: bearer other\r\n", 200, ""},
      {"POST", "/v1/models", "Content-Length: 0\r\n", 401, ""},
      {"POST", "/v1/models", good + "Content-Length: 0\r\n", 405, "GET,HEAD"},
      {"GET", "/test/body", "", 401, ""},
      {"GET", "/test/body", good, 405, "POST"},
      // Two headers, a wrong first one: refused.
      {"GET", "/v1/models", "Authorization: Bearer nope\r\n" + good, 401, ""},
      {"GET", "/v1/models", "Authorization: Bearer tok \xC3\xA9\r\n", 401, ""},
      // The body limit comes before the token check.
      {"POST", "/v1/models", "Content-Length: 1048577\r\n", 413, ""},
      {"POST", "/nope", "Content-Length: 5000000\r\n", 413, ""},
      // With tokens set any Host is served (the token guards it).
      {"GET", "/health", "", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = get(s.port(), c.path, c.extra, c.method);
    const std::string shown = c.method + " " + c.path + " " + c.extra;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.header("allow").value_or(""), c.allow) << shown;
    EXPECT_FALSE(r.has_header("x-request-id")) << shown;
    if (c.status == 404 || c.status == 405 || c.status == 503) {
      EXPECT_EQ(r.body, "") << shown;
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body,
                R"({"error":{"message":"invalid or missing API key","type":"authentication_error","code":"invalid_api_key"}})");
      EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    if (c.status == 413) {
      EXPECT_EQ(r.body, "length limit exceeded") << shown;
      EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }

  // HEAD runs the GET handler and sends its head only.
  const auto head = get(s.port(), "/health", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length of `{"status":"ok"}`, the body that the same GET would send.
  EXPECT_EQ(head.header("content-length").value_or(""), "15");
  EXPECT_EQ(head.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(head.body, "");

  // A body of exactly the limit reaches the route; one past it without a
  // declared length fails the read.
  const std::string mib(qs::kMaxBodyBytes, 'x');
  auto r = raw_http(s.port(), "POST /test/body HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good +
                                  "Content-Length: 1048576\r\n\r\n" + mib);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1048576");
  std::string chunked = "POST /test/body HTTP/1.1\r\nHost: 127.0.0.1\r\n" + good + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 0x10000 = 65,536 bytes. Sixteen would make exactly the limit, so the
  // seventeenth takes the body to 1,114,112 bytes. With no declared length to refuse up front, the
  // answer is a 400 from reading the body and not the 413 above.
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  r = raw_http(s.port(), chunked);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"Failed to buffer the request body: length limit exceeded","type":"invalid_request_error"}})");
}

TEST(FrameRouting, ExpectContinueComesOnlyAfterTheSizeAndTokenChecks) {
  RouterServer s(config("tok"));
  {
    RawHttpConnection c(s.port());
    // `Host: x` passes here because a token is set. The body is held back until the interim 100
    // has been read, as a client that sends this header would do.
    c.send("POST /test/body HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nContent-Length: 5\r\n"
           "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read_head().status, 100);
    c.send("hello");
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5");
  }
  // One request fails on its token and the other on its declared size. The first response read
  // must already be the refusal: an interim 100 would fail the status check.
  for (const std::string& refused : {std::string("Authorization: Bearer nope\r\nContent-Length: 5\r\n"),
                                    std::string("Authorization: Bearer tok\r\nContent-Length: 2000000\r\n")}) {
    RawHttpConnection c(s.port());
    c.send("POST /test/body HTTP/1.1\r\nHost: x\r\n" + refused + "Expect: 100-continue\r\n\r\n");
    const auto r = c.read_response();
    EXPECT_TRUE(r.status == 401 || r.status == 413) << r.status;
  }
}

TEST(FrameRouting, RequestIdsAreKeptOrAddedAndNeverEchoed) {
  RouterServer s(config());
  auto r = get(s.port(), "/test/request-id", "X-Request-ID: abc\r\n");
  EXPECT_EQ(r.body, "1 abc");
  EXPECT_FALSE(r.has_header("x-request-id"));
  // A header that is present but empty counts as given: the handler sees one header with an empty
  // value, and no id is generated.
  r = get(s.port(), "/test/request-id", "x-request-id: \r\n");
  EXPECT_EQ(r.body, "1 ");
  r = get(s.port(), "/test/request-id");
  // Two characters for the count and the space, then the 36 of a UUID in text form.
  ASSERT_EQ(r.body.size(), 2u + 36u) << r.body;
  const std::string id = r.body.substr(2);
  // In a version 4 UUID the character at index 14 is the version, and the one at index 19 holds
  // the variant, which is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_FALSE(r.has_header("x-request-id"));
  EXPECT_NE(get(s.port(), "/test/request-id").body, r.body);
}

TEST(FrameRouting, WithoutTokensOnlyLocalHostHeadersAreServed) {
  RouterServer s(config());
  // The counter belongs to the whole process, so earlier tests may have raised it. Resetting it
  // makes the single 403 below count as exactly 1; the three accepted requests add nothing.
  metrics::HTTP_ERRORS_TOTAL.store(0);
  // The check must cope with a port, with a bare name and with an IPv6 address in brackets, whose
  // own colons are not port separators.
  for (const char* host : {"127.0.0.1:8080", "localhost", "[::1]:9"}) {
    EXPECT_EQ(raw_http(s.port(), std::string("GET /v1/models HTTP/1.1\r\nHost: ") + host + "\r\n\r\n").status, 200)
        << host;
  }
  const auto r = raw_http(s.port(), "GET /v1/models HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(metrics::HTTP_ERRORS_TOTAL.load(), 1u);
}

TEST(FrameRouting, CorsPolicies) {
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  {
    // A single configured origin, with the spaces around it trimmed. It is sent in every answer
    // tried here, even to a request from another origin or with none; comparing is then left to
    // the browser.
    RouterServer s(config("tok", " http://app.local "));
    const auto before = metrics::HTTP_REQUESTS_TOTAL.load();
    // Sent without a token although one is configured: the 200 shows that the preflight is
    // answered before the token check.
    auto r = get(s.port(), "/v1/chat/completions", "Origin: http://elsewhere\r\nAccess-Control-Request-Method: POST\r\n",
                 "OPTIONS");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "http://app.local");
    EXPECT_EQ(r.header("access-control-allow-methods").value_or(""), "*");
    EXPECT_EQ(r.header("access-control-allow-headers").value_or(""), "*");
    EXPECT_EQ(r.header("vary").value_or(""), vary);
    for (const char* absent : {"access-control-allow-credentials", "access-control-expose-headers",
                               "access-control-max-age", "access-control-allow-private-network"}) {
      EXPECT_FALSE(r.has_header(absent)) << absent;
    }
    EXPECT_EQ(metrics::HTTP_REQUESTS_TOTAL.load(), before) << "a preflight is not counted";
    // Every other answer, 401 included, carries the origin and vary.
    r = get(s.port(), "/health");
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "http://app.local");
    EXPECT_EQ(r.header("vary").value_or(""), vary);
    r = get(s.port(), "/v1/models");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "http://app.local");
    // Without a CORS setting, OPTIONS on this path gives a 405 that lists the allowed methods.
    // Here the CORS layer answers first, so that header is absent.
    EXPECT_FALSE(get(s.port(), "/health", "", "OPTIONS").has_header("allow"));
  }
  {
    RouterServer s(config("", "*"));
    EXPECT_EQ(get(s.port(), "/nope", "Origin: http://x\r\n").header("access-control-allow-origin").value_or(""), "*");
  }
  {
    // With two origins the answer depends on the request: a listed origin is sent back, and an
    // unlisted one gets no allow-origin header. `vary` is present either way, so that a cache
    // keeps the answers apart.
    RouterServer s(config("", "http://a,http://b"));
    EXPECT_EQ(get(s.port(), "/health", "Origin: http://b\r\n").header("access-control-allow-origin").value_or(""),
              "http://b");
    EXPECT_EQ(get(s.port(), "/health", "Origin: http://a\r\n").header("access-control-allow-origin").value_or(""),
              "http://a");
    const auto r = get(s.port(), "/health", "Origin: http://c\r\n");
    EXPECT_FALSE(r.has_header("access-control-allow-origin"));
    EXPECT_EQ(r.header("vary").value_or(""), vary);
  }
  {
    // A setting of blanks and commas yields no origin, yet it differs from an empty setting: the
    // layer is still in place and answers OPTIONS with 200, but allows nobody.
    RouterServer s(config("", " , ,"));
    const auto r = get(s.port(), "/health", "Origin: http://a\r\n", "OPTIONS");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has_header("access-control-allow-origin"));
  }
}

TEST(FrameProbes, TheProbeTableInEveryLoadState) {
  struct Row {
    int status;
    std::string body;
  };
  const std::string loaded = R"({"status":"ok","models":{"qwen":"loaded","nomic":"loaded"}})";
  const std::string ok = R"({"status":"ok"})";
  const std::string failed =
      R"({"status":"failed","error":"model load failed","models":{"qwen":"unavailable","nomic":"unavailable"}})";
  struct State {
    const char* name;
    // Brings a fresh server from Loading to the state under test. The parameter is const, so the
    // functions that call setters work on a copy, which shares the load state with the router.
    std::function<void(const qs::AppState&)> reach;
    Row health, ready, startup;
  };
  // Expected answers stand in the order health, ready, startup. A failed load turns health to 503
  // while startup answers 200 with the failure in its body; draining keeps health at 200 but takes
  // ready and startup back to 503.
  const State states[] = {
      {"loading", [](const qs::AppState&) {}, {200, ok}, {503, ""}, {503, ""}},
      {"ready",
       [](const qs::AppState& st) {
         qs::AppState(st).set_ready(std::make_unique<FakeChat>(), std::make_unique<FakeEmbed>());
       },
       {200, ok},
       {200, loaded},
       {200, loaded}},
      {"failed", [](const qs::AppState& st) { qs::AppState(st).set_failed("model load failed"); }, {503, ""},
       {503, ""}, {200, failed}},
      // A load that ends after the shutdown signal leaves the server draining.
      {"draining after a late load",
       [](const qs::AppState& st) {
         qs::AppState s(st);
         // Draining is set first on purpose. `set_ready` then stores the engines, but its exchange
         // expects Loading and leaves the state alone, so ready stays at 503.
         s.begin_draining();
         s.set_ready(std::make_unique<FakeChat>(), std::make_unique<FakeEmbed>());
       },
       {200, ok},
       {503, ""},
       {503, ""}},
  };
  for (const auto& st : states) {
    // A new server for each row, since no call moves a state back to Loading.
    RouterServer s(config());
    st.reach(s.state());
    for (const auto& [path, row] : {std::pair{"/health", st.health}, {"/ready", st.ready}, {"/startup", st.startup}}) {
      const auto r = get(s.port(), path);
      EXPECT_EQ(r.status, row.status) << st.name << " " << path;
      EXPECT_EQ(r.body, row.body) << st.name << " " << path;
      // A content type is expected exactly when there is a body; the bare 503 answers have
      // neither.
      EXPECT_EQ(r.has_header("content-type"), !row.body.empty()) << st.name << " " << path;
    }
    // The model list is the same in every state.
    const auto m = nlohmann::json::parse(get(s.port(), "/v1/models").body);
    ASSERT_EQ(m["data"].size(), 4u) << st.name;
    EXPECT_EQ(m["data"][0]["id"], "qwen3-0.6b");
  }
}

TEST(FrameProbes, TheModelList) {
  RouterServer s(config());
  const auto r = get(s.port(), "/v1/models");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  const auto j = nlohmann::json::parse(r.body);
  // The time is taken from the first entry and built into the whole expected text, so the
  // comparison also demands that all four entries carry the same time.
  const auto created = j["data"][0]["created"].get<std::uint64_t>();
  // Starts with the quote that closes the id, so that it can follow directly after each model name
  // below.
  const std::string entry = R"(","object":"model","created":)" + std::to_string(created) + R"(,"owned_by":"local"})";
  EXPECT_EQ(r.body, R"({"object":"list","data":[{"id":"qwen3-0.6b)" + entry + R"(,{"id":"nomic-embed-text)" + entry +
                        R"(,{"id":"nomic-embed-text-query)" + entry + R"(,{"id":"nomic-embed-text-document)" + entry +
                        "]}");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(created, static_cast<std::uint64_t>(now.count()));
  // Adds the 60 seconds to `created` instead of subtracting them from the clock, which keeps the
  // unsigned comparison free of underflow. Together with the line before, it accepts a time up to
  // one minute old and none in the future.
  EXPECT_GE(created + 60, static_cast<std::uint64_t>(now.count()));
}

TEST(FrameMetrics, CountsErrorsByStatusAndAScrapeCountsItself) {
  RouterServer s(config());
  // These counters are shared by the whole process, so the totals below hold only after a reset.
  for (auto* c : {&metrics::HTTP_REQUESTS_TOTAL, &metrics::HTTP_ERRORS_TOTAL}) c->store(0);
  // Probes both edges of the error range. 400, 503 and 599 count as errors, while 399, 600 and 200
  // do not; the 404 that follows makes the total 4.
  for (const char* code : {"399", "400", "503", "599", "600", "200"}) {
    EXPECT_EQ(get(s.port(), std::string("/test/status?") + code).status, std::stoi(code));
  }
  EXPECT_EQ(get(s.port(), "/nope").status, 404);
  auto r = get(s.port(), "/metrics");
  EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; version=0.0.4");
  // Six status requests, the 404 and this scrape itself make 8, so a request is counted before its
  // handler writes the text. The next scrape gives 9.
  EXPECT_EQ(metric_line(r.body, "qx_slm_http_requests_total"), "qx_slm_http_requests_total 8");
  EXPECT_EQ(metric_line(r.body, "qx_slm_http_errors_total"), "qx_slm_http_errors_total 4");
  // Not reset above: the 0 requires that no earlier test in the process has counted an inference
  // request.
  EXPECT_EQ(metric_line(r.body, "qx_slm_inference_requests_total"), "qx_slm_inference_requests_total 0");
  r = get(s.port(), "/metrics");
  EXPECT_EQ(metric_line(r.body, "qx_slm_http_requests_total"), "qx_slm_http_requests_total 9");
}

// Each request on a connection of its own: curl 7.88 fails to reuse a
// prior-knowledge connection (its own bug, fixed in later releases).
dadid::testing::RunResult curl_h2(std::uint16_t port, std::vector<std::string> args) {
  // The `-w` format adds a last line such as "2 200" after the body, giving the protocol version
  // and the status. The last element of `args` must be the path, because it is rewritten into the
  // full address; curl options go before it.
  std::vector<std::string> a = {"-sS", "--http2-prior-knowledge", "-w", "\n%{http_version} %{http_code}"};
  a.insert(a.end(), args.begin(), args.end());
  a.back() = "http://127.0.0.1:" + std::to_string(port) + a.back();
  return dadid::testing::run_program("/usr/bin/curl", a);
}

TEST(FrameRouting, Http2PriorKnowledgeGoesThroughTheSameLayers) {
  RouterServer s(config("tok", "http://app.local"), true);
  auto r = curl_h2(s.port(), {"/health"});
  EXPECT_EQ(r.out, "{\"status\":\"ok\"}\n2 200") << r.err;
  r = curl_h2(s.port(), {"-H", "Authorization: Bearer tok", "/v1/models"});
  EXPECT_NE(r.out.find(R"({"object":"list","data":[{"id":"qwen3-0.6b")"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\n2 200")) << r.out;
  r = curl_h2(s.port(), {"/v1/models"});
  EXPECT_TRUE(r.out.ends_with("\n2 401")) << r.out;
  // `-I` makes curl send HEAD and print the response head, which is why the status line and the
  // CORS header appear in the output.
  r = curl_h2(s.port(), {"-I", "/ready"});
  EXPECT_NE(r.out.find("HTTP/2 503"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("access-control-allow-origin: http://app.local"), std::string::npos) << r.out;
  r = curl_h2(s.port(), {"-H", "Authorization: Bearer tok", "--data-binary", "hello", "/test/body"});
  EXPECT_EQ(r.out, "5\n2 200") << r.err;
  dadid::testing::TempDir dir;
  dadid::testing::write_file(dir / "big", std::string(qs::kMaxBodyBytes + 1, 'x'));
  // Sent without a token, so the size message and not a 401 shows that the limit is checked first
  // over HTTP/2 as well. The body goes through a file, as it is too long for an argument.
  r = curl_h2(s.port(), {"--data-binary", "@" + (dir / "big").string(), "/test/body"});
  EXPECT_TRUE(r.out.starts_with("length limit exceeded")) << r.out << r.err;
  r = curl_h2(s.port(), {"/test/request-id"});
  // "1 " is 2 characters, the generated id 36, and the line added by curl, "\n2 200", is 6.
  EXPECT_EQ(r.out.size(), 2u + 36u + 6u) << r.out;
  // HTTP/1.1 still works on the same listener.
  EXPECT_EQ(get(s.port(), "/health").status, 200);
}

TEST(FrameRouting, StopLetsARequestInFlightFinishAndClosesIdleConnections) {
  RouterServer s(config());
  RawHttpConnection idle(s.port());
  // One finished exchange leaves this connection open and idle, which is the case the stop has to
  // close.
  idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(idle.read_response().status, 200);
  RawHttpConnection busy(s.port());
  busy.send("GET /test/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Gives the slow request time to reach its handler. The handler sleeps for 400 ms, so the stop
  // lands while it is at work.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.stop();
  EXPECT_TRUE(idle.peer_closed(std::chrono::seconds(5)));
  const auto r = busy.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
}

TEST(FrameRouting, AStreamUnderWayRunsToItsEndThroughTheDrain) {
  RouterServer s(config());
  RawHttpConnection c(s.port());
  c.send("GET /test/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read_head().status, 200);
  // Reading the first event before the stop proves that the stream has begun; otherwise the stop
  // could arrive ahead of it.
  EXPECT_EQ(c.read_body_until("\n\n", std::chrono::seconds(5)).value_or(""), "data: 0\n\n");
  s.stop();
  // Starts at 1 because event 0 has been read. All four remaining events must arrive although the
  // server is already stopping.
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(c.read_body_until("\n\n", std::chrono::seconds(5)).value_or(""), "data: " + std::to_string(i) + "\n\n");
  }
  EXPECT_TRUE(c.body_ended(std::chrono::seconds(5)));
  // Nothing new is accepted meanwhile.
  EXPECT_THROW(RawHttpConnection(s.port()).read_response(false, std::chrono::seconds(2)), std::runtime_error);
}

namespace {

// A loader whose chat load waits for the test; either load can fail.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // A promise can be fulfilled only once and throws the second time. The test and the loader's
  // `stop` may both open the gate, so the call goes through this flag.
  std::once_flag once;
  void let_through() {
    std::call_once(once, [this] { open.set_value(); });
  }
};

// Each function that uses the gate owns a share of it, so it lives as long as the loader does.
// Only the chat load waits; the embedding load returns or fails at once. The two failure texts
// differ so that a test can look for the cause in the log.
qs::EngineLoader gated_loader(std::shared_ptr<Gate> gate, bool chat_fails, bool embed_fails) {
  qs::EngineLoader l;
  l.load_chat = [gate, chat_fails](const qs::Args&, const std::optional<std::string>&)
      -> qx_slm::Result<std::unique_ptr<qx_slm::ChatEngine>> {
    gate->opened.wait();
    if (chat_fails) return qx_slm::fail("no such repository");
    return std::make_unique<FakeChat>();
  };
  l.load_embedding = [embed_fails](const qs::Args&) -> qx_slm::Result<std::unique_ptr<qx_slm::EmbeddingEngine>> {
    if (embed_fails) return qx_slm::fail("nomic weights missing");
    return std::make_unique<FakeEmbed>();
  };
  // Opens the gate, so a chat load blocked on it can return. Without this a shutdown during the
  // load would wait for a thread that nothing wakes.
  l.stop = [gate] { gate->let_through(); };
  return l;
}

// Runs `serve` on a thread of its own and collects its log. A test takes the port and the stop
// function from `bound`, works against the server, calls the stop function and then joins, either
// itself or through the destructor. `result` is written by the thread and may be read only after
// the join; `mu` guards the log lines, which arrive while the test reads them.
struct ServeRun {
  std::vector<std::string> log;
  std::mutex mu;
  std::promise<std::pair<std::uint16_t, std::function<void()>>> bound;
  std::thread thread;
  qx_slm::Result<void> result;

  ServeRun(qs::Args args, qs::EngineLoader loader) {
    qs::log::set_output([this](std::string_view l) {
      std::lock_guard lock(mu);
      log.emplace_back(l);
    });
    qs::ServeHooks hooks;
    hooks.loader = std::move(loader);
    // The test ends the server through the stop function handed to `on_bound`, so no process-wide
    // signal handling is needed.
    hooks.handle_signals = false;
    // A start that is refused does not get this far, so `bound` would stay empty and a test
    // waiting on it would hang. Tests of refusals call `serve` directly for that reason.
    hooks.on_bound = [this](std::uint16_t port, std::function<void()> stop) { bound.set_value({port, stop}); };
    thread = std::thread([this, args, hooks] { result = qs::serve(args, hooks); });
  }
  ~ServeRun() {
    // The join comes before the log output is reset, because the server thread still logs through
    // a function that uses this object. It waits until `serve` returns, so a test must have called
    // the stop function before this point.
    if (thread.joinable()) thread.join();
    qs::log::set_output(nullptr);
  }
  bool logged(std::string_view needle) {
    std::lock_guard lock(mu);
    for (const auto& l : log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

qs::Args serve_args() {
  qs::Args a;
  // Port 0 lets the system pick a free port; the real number arrives through `on_bound`.
  a.port = 0;
  a.qwen_revision = std::string(40, 'a');
  a.nomic_revision = std::string(40, 'b');
  return a;
}

// Tries up to 200 times with 10 ms between tries, so it gives up after roughly two seconds plus
// the time of the requests. It returns the last status seen, which lets a failing expectation show
// what the server answered instead.
int wait_for_status(std::uint16_t port, std::string_view path, int want) {
  int got = 0;
  for (int i = 0; i < 200 && got != want; ++i) {
    got = get(port, path).status;
    if (got != want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

}  // namespace

TEST(FrameServe, AGatedLoadMovesTheProbesAndASignalDrains) {
  auto gate = std::make_shared<Gate>();
  // The load time is a process-wide value; clearing it keeps an earlier test's load from
  // satisfying the check below.
  metrics::MODEL_LOAD_DURATION_MS.store(0);
  ServeRun run(serve_args(), gated_loader(gate, false, false));
  auto [port, shutdown] = run.bound.get_future().get();
  EXPECT_EQ(get(port, "/ready").status, 503);
  EXPECT_EQ(get(port, "/startup").status, 503);
  EXPECT_EQ(get(port, "/health").status, 200);
  // Holds the gate shut for 5 ms so that the measured load time has a known lower bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate->let_through();
  EXPECT_EQ(wait_for_status(port, "/ready", 200), 200);
  EXPECT_TRUE(run.logged("models loaded in "));
  EXPECT_GE(metrics::MODEL_LOAD_DURATION_MS.load(), 5u);
  shutdown();
  // Joined here and not left to the destructor, since `result` and the final log lines are
  // complete only once `serve` has returned.
  run.thread.join();
  EXPECT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.logged("shutdown signal received, draining"));
  // The log line carries the requested port, 0, and not the one the system chose.
  EXPECT_TRUE(run.logged("listening on http://127.0.0.1:0"));
}

TEST(FrameServe, AFailedEmbeddingLoadFailsTheProbesAndHidesTheCause) {
  auto gate = std::make_shared<Gate>();
  // Opened before the start, so the chat load goes straight through and the embedding load alone
  // decides the outcome.
  gate->let_through();
  metrics::MODEL_LOAD_DURATION_MS.store(0);
  ServeRun run(serve_args(), gated_loader(gate, false, true));
  auto [port, shutdown] = run.bound.get_future().get();
  EXPECT_EQ(wait_for_status(port, "/health", 503), 503);
  const auto r = get(port, "/startup");
  // Clients see only the general text, while the log line checked below keeps the real cause. Both
  // halves matter: the word "weights" occurs in the cause and must not reach the body.
  EXPECT_EQ(r.body.find("weights"), std::string::npos);
  EXPECT_NE(r.body.find(R"("error":"model load failed")"), std::string::npos);
  EXPECT_TRUE(run.logged("loading Nomic from nomic-ai/nomic-embed-text-v1.5"));
  EXPECT_TRUE(run.logged(R"("message":"model load failed","error":"nomic weights missing")"));
  // A failed load leaves the duration at the 0 set above.
  EXPECT_EQ(metrics::MODEL_LOAD_DURATION_MS.load(), 0u);
  shutdown();
}

// The shutdown asks the unfinished load to stop and waits for it: no thread
// of the load outlives serve, and a stopped load is not a failed one.
TEST(FrameServe, ShutdownStopsAnUnfinishedLoadAndWaitsForIt) {
  auto gate = std::make_shared<Gate>();
  // The chat load is set to fail once the gate opens, and here only the loader's `stop` opens it.
  // The load thus ends with an error caused by the shutdown, and the log must call it stopped and
  // not failed.
  ServeRun run(serve_args(), gated_loader(gate, true, false));
  auto [port, shutdown] = run.bound.get_future().get();
  EXPECT_EQ(get(port, "/ready").status, 503);
  shutdown();
  run.thread.join();
  EXPECT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.logged("model load stopped by the shutdown"));
  EXPECT_FALSE(run.logged("model load failed"));
  // Checked after the join, when `serve` has returned: by then the load's thread must be finished
  // too.
  EXPECT_FALSE(qs::load_still_running());
}

TEST(FrameServe, StartUpRefusals) {
  // Fake engines: the production loader would go to the network.
  auto gate = std::make_shared<Gate>();
  gate->let_through();
  struct Case {
    // Edits otherwise valid arguments, so each case differs from a working start in one setting.
    std::function<void(qs::Args&)> change;
    std::string message;
  };
  // The upper limit is 2^61 - 1 = 2305843009213693951, and the second case asks for 2^61, one
  // more. The third case is refused only because no token is set; the run after the loop uses the
  // same address with one.
  const Case cases[] = {
      {[](qs::Args& a) { a.max_inference = 0; }, "--max-inference must be at least 1"},
      {[](qs::Args& a) { a.max_inference = std::uint64_t{1} << 61; },
       "--max-inference must be at most 2305843009213693951"},
      {[](qs::Args& a) { a.host = "0.0.0.0"; },
       "refusing to listen on 0.0.0.0 without API tokens: set --api-tokens or QX_SLM_API_TOKENS, or use a loopback "
       "--host"},
  };
  for (const auto& c : cases) {
    auto args = serve_args();
    c.change(args);
    qs::ServeHooks hooks;
    hooks.loader = gated_loader(gate, false, false);
    hooks.handle_signals = false;
    bool bound = false;
    // Not expected to run. If a case did start, this stops the server at once, so the test fails
    // on its checks instead of hanging in `serve`.
    hooks.on_bound = [&](std::uint16_t, std::function<void()> stop) {
      bound = true;
      stop();
    };
    const auto r = qs::serve(args, hooks);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(bound);
  }
  // With a token a wider address is allowed.
  auto args = serve_args();
  args.host = "0.0.0.0";
  args.api_tokens = "tok";
  qs::ServeHooks hooks;
  hooks.loader = gated_loader(gate, false, false);
  hooks.handle_signals = false;
  // Stops the server as soon as it is bound, which lets `serve` return on this thread; success
  // then means that the address was accepted.
  hooks.on_bound = [](std::uint16_t, std::function<void()> stop) { stop(); };
  EXPECT_TRUE(qs::serve(args, hooks).has_value());
}
