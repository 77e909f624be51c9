#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dadid_net/http_client.hpp"
#include "dadid_testing/mock_http.hpp"

namespace dadid::net {
namespace {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

TEST(LoopbackUrl, JudgedOnTheParsedHost) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1:4321", true},
      {"http://127.255.0.9/x", true},
      {"http://[::1]:80/", true},
      {"http://localhost:1", true},
      {"http://LOCALHOST", true},
      {"https://127.0.0.1", true},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://example.com/127.0.0.1", false},
      {"http://example.com?h=localhost", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) {
    EXPECT_EQ(is_loopback_url(url), loopback) << url;
    EXPECT_EQ(check_loopback_url(url).has_value(), loopback) << url;
  }
}

TEST(HttpsUnlessLoopback, RefusesPlainHttpElsewhereAndOtherSchemes) {
  EXPECT_TRUE(check_https_unless_loopback("https://api.example.com/v1").has_value());
  EXPECT_TRUE(check_https_unless_loopback("HTTPS://api.example.com").has_value());
  EXPECT_TRUE(check_https_unless_loopback("http://127.0.0.1:9").has_value());
  EXPECT_EQ(check_https_unless_loopback("http://api.example.com").error(),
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
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, SendsHeadersAndBodyAndNeverFollowsRedirects) {
  MockHttpServer mock([](const RecordedRequest& req) {
    MockResponse r{302, "moved"};
    if (req.target == "/start") r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  const HttpClient client;
  auto r = client.send({Method::Post, mock.base_url() + "/start",
                        {{"Authorization", "Bearer k", true}, {"Content-Type", "application/json"}},
                        std::string(5000, 'b')});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_FALSE(r->body_error.has_value());
  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
  EXPECT_EQ(requests[0].body.size(), 5000u);
}

TEST(HttpClient, RefusesHeaderInjectionWithoutSending) {
  MockHttpServer mock;
  const HttpClient client;
  auto r = client.send({Method::Get, mock.base_url() + "/", {{"Authorization", "Bearer k\r\nX-Evil: 1", true}}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid header `Authorization`");
  EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos);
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
        auto r = client.send({Method::Get, mock.base_url() + path, {}, {}});
        if (r && r->status == 200 && r->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(served.load(), 40);
}

}  // namespace
}  // namespace dadid::net
