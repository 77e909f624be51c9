/*
 * Checks the loopback URL filter on its own, then the basic behaviour of the client against a mock
 * server: what is sent and returned, how localhost connects, the cap on response bodies, and
 * failures to connect. Failures are expected as error values in the result, not as exceptions.
 * Settings such as the body cap and the time-outs are put on the single request, so one client can
 * be used again with different ones.
 */
#include "dadid_net/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dadid_testing/mock_http.hpp"

using dadid::net::check_loopback_url;
using dadid::net::HttpClient;
using dadid::net::is_loopback_host;
using dadid::net::NetError;
using dadid::net::Request;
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
  // The parsed host keeps the brackets of an IPv6 literal, while the host check below is given the
  // bare address.
  EXPECT_EQ(parsed->host, "[::1]");
  EXPECT_EQ(parsed->port, 443);
  EXPECT_EQ(parsed->path, "/a");
  EXPECT_TRUE(is_loopback_host("::1"));
  // The wildcard address is outside the 127 block and does not count as loopback.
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
  // The request object is used again, so without this the GET would still carry the JSON of the
  // POST.
  req.body.clear();
  ASSERT_TRUE(client.send(req));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/events");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer s3cret");
  // An Expect header would ask the server for an interim go-ahead before the body is sent, so none
  // may appear.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
}

TEST(HttpClient, LocalhostConnectsTo127001) {
  MockHttpServer server;
  HttpClient client;
  Request req;
  // Built from the name and not from the base URL, so the client itself has to turn localhost into
  // the address the mock listens on.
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
  // The same 100 bytes that just passed now exceed the limit of 10, and the send fails as a whole;
  // it does not return a shortened body.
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
  // Should port 1 not refuse at once, these limits keep the test from waiting long.
  req.connect_timeout = std::chrono::milliseconds(500);
  req.timeout = std::chrono::milliseconds(500);
  auto refused = client.send(req);
  ASSERT_FALSE(refused);
  // Only some message is required, since its wording depends on whether the connection was refused
  // or timed out.
  EXPECT_FALSE(refused.error().message.empty());
}
