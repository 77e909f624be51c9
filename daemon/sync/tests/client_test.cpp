/*
 * Runs the client against a local mock HTTP server and compares the recorded requests and the
 * returned failures with the contract. The sample builders give each operation a fixed payload, so
 * a test can build the same value again and compare its JSON with the body received. Later tests
 * cover failure details, refused URLs and cancelling, and the last one covers the text escaping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "daemon/sync/client.hpp"
#include "daemon/sync/remote_text.hpp"

namespace dadid::daemon::sync {
namespace {

using namespace std::chrono_literals;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

protocol::DadidEvent sample_event() {
  protocol::DadidEvent e;
  e.id = "evt_1";
  e.occurred_at = e.observed_at = "2026-01-01T00:00:00.000Z";
  e.workspace_root = "/w";
  e.repo = "r";
  e.branch = "main";
  e.summary = "s";
  return e;
}

protocol::Feedback sample_feedback() {
  protocol::Feedback f;
  f.id = "fb_1";
  f.guidance_id = "g_1";
  f.created_at = "2026-01-01T00:00:00.000Z";
  f.reason = "why";
  return f;
}

protocol::ShareMemoryRequest sample_share() {
  protocol::ShareMemoryRequest r;
  r.atom.id = "mem_1";
  r.atom_hash = "h";
  r.redaction_policy_version = "v1";
  return r;
}

// Every operation's exact request: method, path (the configured URL as
// written, the id as one encoded segment), bearer header and JSON body.
TEST(SyncClientTest, RequestsFollowTheContract) {
  // The uploads get an empty 204 and the fetch a 200 with the smallest pack used here, so success
  // is not tied to one 2xx status.
  MockHttpServer mock([](const RecordedRequest& r) {
    if (r.method == "GET") return MockResponse{200, R"({"id":"p","version":1,"rules":[]})"};
    return MockResponse{204, ""};
  });
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    // The mock keeps its requests across both rounds, so the second round's four begin at index 4.
    const std::size_t before = mock.requests().size();
    // The space and the slash in the id must come out as %20 and %2F; a bare slash would split the
    // id into two path segments.
    SyncClient client(mock.base_url() + suffix, "sekrit", "team a/b");
    ASSERT_TRUE(client.upload_event(sample_event()));
    ASSERT_TRUE(client.upload_feedback(sample_feedback()));
    ASSERT_TRUE(client.upload_memory(sample_share()));
    auto pack = client.fetch_rule_pack();
    ASSERT_TRUE(pack) << pack.error().display();
    EXPECT_EQ(pack->id, "p");
    const auto reqs = mock.requests();
    // Fatal on purpose: the indexing below needs all four requests to be there.
    ASSERT_EQ(reqs.size(), before + 4);
    // The client sends its URL as given; the configuration loader is what
    // drops a trailing "/" before any client is built.
    const std::string prefix = suffix.empty() ? "/workspaces/team%20a%2Fb/" : "//workspaces/team%20a%2Fb/";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"POST", prefix + "events"}, {"POST", prefix + "feedback"}, {"POST", prefix + "memory"},
        {"GET", prefix + "rule-pack"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& r = reqs[before + i];
      EXPECT_EQ(r.method, expected[i].first);
      EXPECT_EQ(r.target, expected[i].second);
      EXPECT_EQ(r.headers.at("authorization"), "Bearer sekrit");
      if (r.method == "POST") {
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
      }
    }
    EXPECT_EQ(reqs[before].body, protocol::write_dadid_event(sample_event()));
    EXPECT_EQ(reqs[before + 1].body, protocol::write_feedback(sample_feedback()));
    EXPECT_EQ(reqs[before + 2].body, protocol::write_share_memory_request(sample_share()));
    EXPECT_TRUE(reqs[before + 3].body.empty());
  }
}

// The error texts of each operation, and the token never in them.
TEST(SyncClientTest, ErrorTexts) {
  // The handler reads this on every request, so one mock can play each failing status in turn.
  std::atomic<int> status{503};
  std::string pack_body;
  MockHttpServer mock([&](const RecordedRequest& r) {
    if (r.method == "GET" && status == 200) return MockResponse{200, pack_body};
    // The body repeats the token, and the exact comparisons below show that no part of an error
    // answer's body reaches the error text.
    return MockResponse{status.load(), "{\"detail\":\"sekrit down\"}"};
  });
  SyncClient client(mock.base_url(), "sekrit", "w");
  EXPECT_EQ(client.upload_event(sample_event()).error().display(),
            "http error: upload event: control plane returned 503 Service Unavailable");
  EXPECT_EQ(client.upload_feedback(sample_feedback()).error().display(),
            "http error: upload feedback: control plane returned 503 Service Unavailable");
  EXPECT_EQ(client.upload_memory(sample_share()).error().display(),
            "http error: upload memory: control plane returned 503 Service Unavailable");
  EXPECT_EQ(client.fetch_rule_pack().error().display(),
            "http error: fetch rule pack: control plane returned 503 Service Unavailable");
  // 599 has no standard reason phrase, so the fixed placeholder takes its place.
  status = 599;
  EXPECT_EQ(client.upload_event(sample_event()).error().display(),
            "http error: upload event: control plane returned 599 <unknown status code>");

  status = 200;
  // Well-formed JSON with a number where the id should be text: the failure comes from reading the
  // pack, not from the status.
  pack_body = "{\"id\":1}";
  const auto bad = client.fetch_rule_pack();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("http error: deserialize rule pack: ")) << bad.error().display();
  // The padding alone is 4 * 1024 * 1024 = 4194304 bytes, so the JSON around it pushes the body
  // over the cap.
  pack_body = "{\"id\":\"p\",\"version\":1,\"rules\":[],\"pad\":\"" + std::string(kRulePackCap, 'x') + "\"}";
  EXPECT_EQ(client.fetch_rule_pack().error().display(),
            "http error: deserialize rule pack: response body exceeds 4194304 bytes");

  // Nothing listens on this port, so the call fails in transport. The rest of the message may
  // vary, so only the operation's prefix is fixed, and no status may be mentioned.
  SyncClient dead("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), "sekrit", "w");
  for (const auto& [text, prefix] :
       std::vector<std::pair<std::string, std::string>>{
           {dead.upload_event(sample_event()).error().display(), "http error: upload event: "},
           {dead.upload_feedback(sample_feedback()).error().display(), "http error: upload feedback: "},
           {dead.upload_memory(sample_share()).error().display(), "http error: upload memory: "},
           {dead.fetch_rule_pack().error().display(), "http error: fetch rule pack: "}}) {
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_EQ(text.find("control plane returned"), std::string::npos) << text;
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  }
}

// What the uploader needs from a failure: the status and Retry-After.
TEST(SyncClientTest, FailureCarriesStatusAndRetryAfter) {
  MockHttpServer mock([](const RecordedRequest&) {
    MockResponse r{429, ""};
    r.headers = {{"Retry-After", "7"}};
    return r;
  });
  SyncClient client(mock.base_url(), "t", "w");
  const auto r = client.send_event(sample_event());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 429);
  EXPECT_EQ(r.error().retry_after, 7s);
  EXPECT_FALSE(r.error().refused || r.error().cancelled);

  // Midnight UTC, passed in as the current time so that the date cases do not depend on the real
  // clock.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // One minute after `now` gives 60 s, while the date a day earlier in the next case gives 0
  // rather than a negative wait.
  EXPECT_EQ(parse_retry_after("Thu, 01 Jan 2026 00:01:00 GMT", now), 60s);
  EXPECT_EQ(parse_retry_after("Wed, 31 Dec 2025 00:00:00 GMT", now), 0s);
  EXPECT_EQ(parse_retry_after(" 120 ", now), 120s);
  EXPECT_FALSE(parse_retry_after("soon", now));
  // A negative number counts as unreadable and gives no value, unlike a past date, which gives 0.
  EXPECT_FALSE(parse_retry_after("-1", now));
}

// The token only goes where the URL rules allow, checked on every request;
// nothing is sent to a refused URL.
TEST(SyncClientTest, RefusedUrlSendsNothing) {
  SyncClient client("http://example.com", "t", "w");
  const auto r = client.send_event(sample_event());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().refused);
  EXPECT_TRUE(r.error().error.display().starts_with("http error: upload event: control_plane_url refused: plain http"))
      << r.error().error.display();
  // The fetch meets the same refusal as the uploads, under its own operation name.
  EXPECT_TRUE(client.fetch_rule_pack().error().display().starts_with(
      "http error: fetch rule pack: control_plane_url refused"));
}

// Shutdown ends a request the control plane never answers.
TEST(SyncClientTest, CancelEndsAHungRequest) {
  MockHttpServer mock([](const RecordedRequest&) {
    MockResponse r;
    r.no_answer = true;
    return r;
  });
  SyncClient client(mock.base_url(), "t", "w");
  // The cancel comes after 300 ms. The 5 s bound below is under the client's 10 s request limit,
  // so a plain timeout could not pass for a cancel.
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    client.cancel();
  });
  const auto r = client.send_event(sample_event());
  // Joined before any fatal assertion: returning early with the thread still joinable would end
  // the whole test program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled) << r.error().error.display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The cancel is lasting, so a request begun after it fails as cancelled too.
  EXPECT_TRUE(client.send_event(sample_event()).error().cancelled);
}

TEST(RemoteTextTest, CutsAndEscapes) {
  // Newline, carriage return and tab have short escapes; the byte 0x01 has none and becomes \x01
  // in two hex digits.
  EXPECT_EQ(remote_text("a\nb\r\x01\tc"), "a\\nb\\r\\x01\\tc");
  // A lone 0xFF is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  EXPECT_EQ(remote_text("\xff"), "\xEF\xBF\xBD");
  // The default cap keeps 1024 of the 2000 bytes, and the ellipsis is added beyond them.
  const std::string cut = remote_text(std::string(2000, 'x'));
  EXPECT_EQ(cut, std::string(1024, 'x') + "…");
  // Never cut inside a character.
  EXPECT_EQ(remote_text("aé", 2), "a…");
}

}  // namespace
}  // namespace dadid::daemon::sync
