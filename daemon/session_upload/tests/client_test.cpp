#include <gtest/gtest.h>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "daemon/session_upload/client.hpp"

namespace dadid::daemon::session_upload::client {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

protocol::SessionStreamEnvelope envelope() {
  protocol::SessionStreamEnvelope e;
  e.workspace_id = "ws 1";
  e.device_id = "dev";
  e.scope.repository_id = "repo";
  e.scope.display_label = "r";
  e.session_id = "s1";
  e.started_at = "2026-01-01T00:00:00.000Z";
  e.redaction_policy_version = "v1";
  e.body_sha256 = std::string(64, 'a');
  e.body_bytes = 2;
  return e;
}

TEST(SessionUploadClientTest, RequestShape) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{202, "ignored"}; });
  auto client = SessionUploadClient::create({mock.base_url() + "//", "sekrit"});
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(client->upload(envelope(), "{\"events\":[]}"), UploadOutcome(Accepted{}));
  const auto reqs = mock.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/workspaces/ws%201/sessions");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer sekrit");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, "{\"envelope\":" + protocol::write_session_stream_envelope(envelope()) +
                              ",\"body\":\"{\\\"events\\\":[]}\"}");
}

// Each answer's outcome; remote texts come back cut and escaped.
TEST(SessionUploadClientTest, Outcomes) {
  int status = 0;
  MockHttpServer mock([&](const RecordedRequest&) { return MockResponse{status, "nope\n" + std::string(2000, 'x')}; });
  auto client = SessionUploadClient::create({mock.base_url(), "t"});
  ASSERT_TRUE(client);
  const std::string text = "nope\\n" + std::string(1018, 'x') + "…";
  const std::vector<std::pair<int, UploadOutcome>> cases = {
      {202, Accepted{}},
      {201, Accepted{}},
      {408, Deferred{"408 Request Timeout: " + text}},
      {429, Deferred{"429 Too Many Requests: " + text}},
      {503, Deferred{"503 Service Unavailable: " + text}},
      {599, Deferred{"599 <unknown status code>: " + text}},
      {404, Rejected{404, text}},
      {600, Rejected{600, text}},
  };
  for (const auto& [code, outcome] : cases) {
    status = code;
    EXPECT_EQ(client->upload(envelope(), "b"), outcome) << code;
  }

  auto dead = SessionUploadClient::create({"http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), "t"});
  ASSERT_TRUE(dead);
  const auto outcome = dead->upload(envelope(), "b");
  ASSERT_TRUE(std::holds_alternative<Deferred>(outcome));
  EXPECT_TRUE(std::get<Deferred>(outcome).reason.starts_with("transport: ")) << std::get<Deferred>(outcome).reason;
}

TEST(SessionUploadClientTest, RetryableStatuses) {
  for (long s : {408, 429, 500, 503, 599}) EXPECT_TRUE(is_retryable(s)) << s;
  for (long s : {200, 400, 401, 404, 409, 413, 422, 600}) EXPECT_FALSE(is_retryable(s)) << s;
}

TEST(SessionUploadClientTest, RefusesABaseTheTokenMayNotReach) {
  const auto r = SessionUploadClient::create({"http://example.com", "t"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().find("build upload client: control_plane_url refused: plain http") !=
              std::string::npos)
      << r.error().display();
}

}  // namespace
}  // namespace dadid::daemon::session_upload::client
