// The canonical session body: the path rule as a table, the walk over every
// string value (not keys), byte order of keys at every depth, redaction
// before the digest, the size checks and the per-session back-off.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/session_upload/body.hpp"
#include "daemon/session_upload/uploader.hpp"

namespace dadid::daemon::session_upload {
namespace {

constexpr const char* kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

TEST(SessionBody, AbsolutePathRule) {
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"", false},
      {"/", false},
      {"~", false},
      {"src/main.rs", false},
      {"docs/guide/x", false},
      {"https://example.com/a/b", false},
      {"//net/share", false},
      {"and/or 5/3", false},
      {"dir /", false},  // nothing after the slash
      {"ab:\\x", false},  // a name character before the drive letter
      {"ab:/x", true},     // one slash after ":" is no web address
      {"a\\\\b", false},
      {"/etc/hosts", true},
      {"see /etc/hosts", true},
      {"path=/tmp/x", true},
      {"(/opt)", true},
      {"ran it in /Users/me/proj", true},
      {"~/notes", true},
      {"x~/y", true},
      {"\\\\server\\share", true},
      {"at \\\\server", true},
      {"C:\\Windows", true},
      {"c:/x", true},
      {"open(D:\\x)", true},
      {"see file:///tmp", true},
      {"file:///", true},
      {"C:", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_absolute_path(c.text), c.refused) << c.text;
  }
}

TEST(SessionBody, EveryStringValueIsCheckedButNoKey) {
  EXPECT_TRUE(reject_absolute_paths(nlohmann::json{{"/etc/hosts", "fine"}, {"n", 1}}).has_value());
  auto deep = nlohmann::json::parse(R"({"a":[1,{"b":[null,"ok",{"c":"see /Users/x"}]}]})");
  auto refused = reject_absolute_paths(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload(), "session upload contains an absolute local path");
}

protocol::AgentSession session(std::string id) {
  protocol::AgentSession s;
  s.id = std::move(id);
  s.agent = protocol::AgentKind::kCodex;
  s.repo = "repo-name";
  s.worktree_path = "/home/me/proj";  // not part of the body
  s.started_at = "2026-03-01T10:00:00.000Z";
  s.ended_at = "2026-03-01T11:00:00.000Z";
  s.redaction_policy_version = "v1";
  return s;
}

// True when every object's keys come in ascending byte order, as written.
bool keys_in_byte_order(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [key, child] : v.items()) {
      if (!first && !(last < key)) return false;
      first = false;
      last = key;
      if (!keys_in_byte_order(child)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& child : v) {
      if (!keys_in_byte_order(child)) return false;
    }
  }
  return true;
}

TEST(SessionBody, CanonicalBytesRedactedAndDigestMatchesSha256sum) {
  auto s = session("s1");
  EXPECT_EQ(canonical_body(s, {}).value(),
            R"({"events":[],"session":{"agent":"codex","branch":null,"endedAt":"2026-03-01T11:00:00.000Z",)"
            R"("id":"s1","origin":"capture","redactionPolicyVersion":"v1","startedAt":"2026-03-01T10:00:00.000Z",)"
            R"("title":null}})");

  s.title = std::string("token ") + kSecret;
  protocol::AgentSessionEvent e;
  e.id = "e1";
  e.session_id = "s1";
  e.kind = protocol::AgentSessionEventKind::kCommandResult;
  e.observed_at = "2026-03-01T10:05:00.000Z";
  e.summary = std::string("export GITHUB_TOKEN=") + kSecret;
  e.files_touched = {"src/a.cpp"};
  e.exit_code = 1;
  auto body = canonical_body(s, {e, e});
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(body->find(kSecret), std::string::npos) << *body;
  EXPECT_NE(body->find("src/a.cpp"), std::string::npos);
  const auto parsed = nlohmann::ordered_json::parse(*body);
  EXPECT_TRUE(keys_in_byte_order(parsed)) << *body;
  EXPECT_EQ(parsed["events"].size(), 2u);
  EXPECT_EQ(parsed["events"][0]["id"], "e1");

  testing::TempDir dir;
  testing::write_file(dir / "body", *body);
  const auto sum = testing::run_program("/usr/bin/sha256sum", {(dir / "body").string()});
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(hex_sha256(*body), sum.out.substr(0, 64));

  // A path in an event refuses the whole body.
  e.summary = "ran it in /Users/me/proj";
  auto refused = canonical_body(s, {e});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload(), "session upload contains an absolute local path");
}

TEST(SessionBody, SizeChecksInOrder) {
  EXPECT_EQ(checked_body_bytes("s", 0).value(), 0u);
  EXPECT_EQ(checked_body_bytes("s", 8'388'608).value(), 8'388'608u);
  EXPECT_EQ(checked_body_bytes("s", 8'388'609).error().payload(),
            "session s: session body is 8388609 bytes, over the 8388608 byte limit");
  EXPECT_EQ(checked_body_bytes("s", 4'294'967'296ULL).error().payload(), "session s body exceeds u32 length");
}

TEST(SessionBody, SessionBackoffDoublesUpToADay) {
  using std::chrono::seconds;
  using uploader::session_backoff;
  EXPECT_EQ(session_backoff(seconds(60), 1), seconds(120));
  EXPECT_EQ(session_backoff(seconds(60), 10), seconds(61'440));
  EXPECT_EQ(session_backoff(seconds(60), 11), seconds(86'400));
  EXPECT_EQ(session_backoff(seconds(60), 1'000'000), seconds(86'400));
  EXPECT_EQ(session_backoff(seconds(1'000'000), 1), seconds(86'400));
}

}  // namespace
}  // namespace dadid::daemon::session_upload
