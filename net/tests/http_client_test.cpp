#include "dadid_net/http_client.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dadid_testing/mock_http.hpp"

using dadid::net::check_https_unless_loopback;
using dadid::net::check_loopback_url;
using dadid::net::ClientOptions;
using dadid::net::encode_path_segment;
using dadid::net::form_encode;
using dadid::net::HttpClient;
using dadid::net::is_loopback_host;
using dadid::net::is_loopback_url;
using dadid::net::NetError;
using dadid::net::Request;
using dadid::net::status_text;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

TEST(LoopbackUrl, AcceptsOnlyALoopbackOriginWithAPortAndAPlainPath) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321", true},
      {"http://127.255.0.9:1/health", true},
      {"https://[::1]:65535/events/x-1_a.b~c", true},
      {"http://localhost:8080", true},
      {"http://LocalHost:8080", true},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:80@evil.example", false},
      {"http://127.0.0.1:80/x?y", false},
      {"http://127.0.0.1:80#x", false},
      {"http://127.0.0.1:80/%2e", false},
      {"http://128.0.0.1:80", false},
      {"http://127.0.0.256:80", false},
      {"http://127.0.0:80", false},
      {"http://127.0.0.1.2:80", false},
      {"http://localhost.evil.example:80", false},
      {"http://[::2]:80", false},
      {"http://[::1:80", false},
      {"ftp://127.0.0.1:21", false},
      {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_loopback_url(c.url).has_value(), c.ok) << c.url;
  auto parsed = check_loopback_url("https://[::1]:443/a");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->host, "[::1]");
  EXPECT_EQ(parsed->port, 443);
  EXPECT_EQ(parsed->path, "/a");
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0"));
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
  MockHttpServer server([](const RecordedRequest& r) { return MockResponse{201, "got " + r.body}; });
  HttpClient client;
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/events";
  req.headers = {{"Authorization", "Bearer s3cret", true}, {"Content-Type", "application/json", false}};
  req.body = R"({"a":1})";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(got {"a":1})");
  // The same client sends again.
  req.method = "GET";
  req.body.clear();
  ASSERT_TRUE(client.send(req));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/events");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer s3cret");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
}

TEST(HttpClient, LocalhostConnectsTo127001) {
  MockHttpServer server;
  HttpClient client;
  Request req;
  req.url = "http://localhost:" + std::to_string(server.port()) + "/health";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, CapsTheResponseBody) {
  MockHttpServer server([&](const RecordedRequest&) { return MockResponse{200, std::string(100, 'x')}; });
  HttpClient client;
  Request req;
  req.url = server.base_url() + "/";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.size(), 100u);
  req.max_response_bytes = 10;
  auto capped = client.send(req);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, NetError::Kind::kBodyTooLarge);
}

TEST(HttpClient, RefusesOtherSchemesAndReportsAClosedPort) {
  HttpClient client;
  Request req;
  req.url = "file:///etc/passwd";
  auto r = client.send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::kTransfer);
  req.url = "http://127.0.0.1:1/";
  req.connect_timeout = std::chrono::milliseconds(500);
  req.timeout = std::chrono::milliseconds(500);
  auto refused = client.send(req);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

TEST(LoopbackUrl, JudgedOnTheHostLibcurlParses) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:4321", true},
      {"http://127.255.0.9/x", true},
      {"http://[::1]:80/", true},
      {"http://localhost:1", true},
      {"http://LOCALHOST", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1/x?y#z", true},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://example.com/127.0.0.1", false},
      {"http://example.com?h=localhost", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

TEST(HttpsUnlessLoopback, RefusesPlainHttpElsewhereAndOtherSchemes) {
  EXPECT_TRUE(check_https_unless_loopback("https://api.example.com/v1").has_value());
  EXPECT_TRUE(check_https_unless_loopback("HTTPS://api.example.com").has_value());
  EXPECT_TRUE(check_https_unless_loopback("http://127.0.0.1:9").has_value());
  EXPECT_EQ(check_https_unless_loopback("http://api.example.com").error(),
            "plain http is allowed only for a loopback host (127.0.0.0/8, ::1 or localhost); use https");
  EXPECT_EQ(check_https_unless_loopback("http://127.0.0.1@api.example.com").error(),
            "plain http is allowed only for a loopback host (127.0.0.0/8, ::1 or localhost); use https");
  EXPECT_EQ(check_https_unless_loopback("file:///etc/passwd").error(), "unsupported URL scheme `file`; use https");
  EXPECT_EQ(check_https_unless_loopback("::").error(), "invalid URL");
}

TEST(Encoding, PathSegmentsAndForms) {
  EXPECT_EQ(encode_path_segment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_path_segment("ü?#%+"), "%C3%BC%3F%23%25%2B");
  EXPECT_EQ(form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, SendsHeadersAndBodyAndNeverFollowsRedirects) {
  MockHttpServer mock([](const RecordedRequest& req) {
    MockResponse r{302, "moved"};
    if (req.target == "/start") r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  const HttpClient client;
  auto r = client.send({"POST", mock.base_url() + "/start",
                        {{"Authorization", "Bearer k", true}, {"Content-Type", "application/json"}, {"X-Empty", ""}},
                        std::string(5000, 'b')});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  // An empty value is still sent, not taken as "remove this header".
  ASSERT_EQ(requests[0].headers.count("x-empty"), 1u);
  EXPECT_EQ(requests[0].headers.at("x-empty"), "");
  EXPECT_EQ(requests[0].body.size(), 5000u);
}

TEST(HttpClient, SendsThePathAsGiven) {
  MockHttpServer mock;
  const HttpClient client;
  auto r = client.send({"GET", mock.base_url() + "/v1/items/../admin/./x", {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/items/../admin/./x");
}

TEST(HttpClient, RefusesHeaderInjectionWithoutSending) {
  MockHttpServer mock;
  const HttpClient client;
  const std::vector<dadid::net::Header> bad[] = {
      {{"Authorization", "Bearer k\r\nX-Evil: 1", true}},
      {{"Authorization", "Bearer k\nX-Evil: 1", true}},
      {{"Authorization", std::string("Bearer k\0X", 10), true}},
  };
  for (const auto& headers : bad) {
    auto r = client.send({"GET", mock.base_url() + "/", headers, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, NetError::Kind::kRefused);
    EXPECT_EQ(r.error().message, "invalid header `Authorization`");
    EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos);
  }
  for (const char* name : {"", "X:Y", "X\r\nY"}) {
    auto r = client.send({"GET", mock.base_url() + "/", {{name, "v"}}, {}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, NetError::Kind::kRefused);
  }
  EXPECT_TRUE(mock.requests().empty());
}

TEST(HttpClient, PooledHandlesServeConcurrentCallers) {
  std::atomic<int> served{0};
  MockHttpServer mock([&](const RecordedRequest& req) {
    ++served;
    return MockResponse{200, req.target};
  });
  const HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send({"GET", mock.base_url() + path, {}, {}});
        if (r && r->status == 200 && r->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(served.load(), 40);
}

TEST(HttpClient, HttpsUnlessLoopbackRefusesBeforeConnecting) {
  ClientOptions options;
  options.https_unless_loopback = true;
  const HttpClient client(options);
  // Nothing listens on port 1 of a TEST-NET address; a refusal is immediate.
  for (const char* url : {"http://192.0.2.1:1/x", "ftp://127.0.0.1:1/", "file:///etc/passwd"}) {
    auto r = client.send({"GET", url, {{"Authorization", "Bearer k", true}}, {}});
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, NetError::Kind::kRefused) << url;
    EXPECT_EQ(r.error().status, 0);
  }
  MockHttpServer mock;
  auto r = client.send({"GET", mock.base_url() + "/ok", {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, TellsWhetherTheStatusLineArrivedBeforeTheBodyFailed) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{500, std::string(100, 'x')}; });
  ClientOptions options;
  options.max_response_bytes = 10;
  const HttpClient client(options);
  auto r = client.send({"GET", mock.base_url() + "/", {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetError::Kind::kBodyTooLarge);
  EXPECT_EQ(r.error().message, "response body exceeds 10 bytes");
  EXPECT_EQ(r.error().status, 500);
  // The request's own cap overrides the client's.
  Request req;
  req.url = mock.base_url() + "/";
  req.max_response_bytes = 1000;
  auto whole = client.send(req);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->status, 500);
  EXPECT_EQ(whole->body.size(), 100u);
}

TEST(HttpClient, TimesOutOnAPeerThatNeverAnswers) {
  MockHttpServer mock([](const RecordedRequest&) {
    MockResponse r;
    r.no_answer = true;
    return r;
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const HttpClient client(options);
  auto r = client.send({"GET", mock.base_url() + "/", {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetError::Kind::kTransfer);
  EXPECT_EQ(r.error().status, 0);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(HttpClient, LoopbackIsNeverReachedThroughAProxy) {
  // A proxy that refuses every connection: a request through it would fail.
  ASSERT_EQ(::setenv("http_proxy", "http://127.0.0.1:1", 1), 0);
  ASSERT_EQ(::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1), 0);
  ASSERT_EQ(::setenv("ALL_PROXY", "http://127.0.0.1:1", 1), 0);
  MockHttpServer mock;
  const HttpClient client;
  auto r = client.send({"GET", mock.base_url() + "/direct", {}, {}});
  auto by_name = client.send({"GET", "http://localhost:" + std::to_string(mock.port()) + "/direct", {}, {}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
  EXPECT_EQ(mock.requests().size(), 2u);
}
