// A capped read keeps at most cap + 1 bytes but counts every byte, so a
// refusal can name the true length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/mock_http.hpp"
#include "daemon/model/http.hpp"

namespace dadid::daemon::model {
namespace {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

TEST(CappedRead, KeepsCapPlusOneAndCountsEveryByte) {
  struct Case {
    int status;
    std::size_t body_size;
    std::size_t cap;
    std::size_t kept;
    bool over;
  };
  const std::vector<Case> cases = {
      {200, 0, 16, 0, false},          // empty answer
      {200, 16, 16, 16, false},        // exactly the cap
      {200, 17, 16, 17, true},         // one over: cap + 1 kept
      {200, 3'000'000, 16, 17, true},  // far over: still cap + 1 kept, true length counted
      {500, 40'000, 16, 17, true},     // an error answer is cut the same way
      {401, 5, 16, 5, false},
  };
  for (const auto& c : cases) {
    MockHttpServer server([&](const RecordedRequest&) {
      MockResponse r;
      r.status = c.status;
      r.body = std::string(c.body_size, 'x');
      return r;
    });
    ModelHttpClient client;
    auto got = client.post_json_capped(server.base_url() + "/v1/score", {}, "{}", c.cap);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->length, c.body_size) << c.body_size;
    EXPECT_EQ(got->body.size(), c.kept) << c.body_size;
    EXPECT_EQ(got->over_cap(c.cap), c.over) << c.body_size;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers.at("content-type"), "application/json");
  }
}

TEST(CappedRead, CredentialRulesStillHold) {
  ModelHttpClient client;
  auto got = client.post_json_capped("http://example.invalid/v1", {{"authorization", "Bearer k", true}}, "{}", 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::NetError::Kind::kRefused);
  EXPECT_EQ(got.error().message.find("Bearer"), std::string::npos);
}

}  // namespace
}  // namespace dadid::daemon::model
