/*
 * Checks how agent session events and artifact references are read from JSON and written back.
 * Helpers build small valid texts in the writer's own key order, so a test can add or replace one
 * part and compare the output with the input byte for byte. Tables of cases then fix the exact
 * error messages, and with them the order in which the reader makes its checks. Request bodies go
 * through a separate reader whose errors also carry a path to the failing element.
 */
#include "dadid_protocol/agent_session.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

using dadid::protocol_testing::jq;

// 64 hex digits, the length of a SHA-256 digest in hex, so artifact_json is valid by default.
const std::string kDigest = std::string(64, 'a');

// The digest is quoted through jq, so a test can pass text with quotes or control characters.
// extra holds raw members without a leading comma, placed after "deleted".
std::string artifact_json(const std::string& digest = kDigest, const std::string& extra = {}) {
  return R"({"id":"a1","sessionId":"s1","retentionClass":"raw_short","createdAt":"c","expiresAt":"e",)"
         R"("redactionPolicyVersion":"v","contentDigest":)" +
         jq(digest) + R"(,"deleted":false)" + (extra.empty() ? "" : "," + extra) + "}";
}

// An event with the four required keys (id and sessionId replaceable) and extra raw members.
std::string event_json(const std::string& extra = {}, const std::string& id = "e1", const std::string& sid = "s1") {
  // extra is raw JSON without a leading comma and goes last, so a key repeated there becomes a
  // duplicate rather than a replacement.
  return R"({"id":)" + jq(id) + R"(,"sessionId":)" + jq(sid) +
         R"(,"kind":"command_result","observedAt":"t")" + (extra.empty() ? "" : "," + extra) + "}";
}

// Success is mapped to "ok" so that accepted and refused inputs can share one table. Errors give
// the bare message, not the longer text().
std::string message_of(const std::string& text) {
  auto r = read_agent_session_event(text);
  return r ? std::string("ok") : r.error().message;
}

// Builds a JSON array of n equal strings of len bytes, so paths(2, 3) is ["ppp","ppp"] and
// paths(0) is [].
std::string paths(int n, std::size_t len = 1) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + jq(std::string(len, 'p'));
  return s + "]";
}

TEST(AgentSessionEvent, WritesKeysInDeclarationOrder) {
  auto minimal = read_agent_session_event(event_json());
  ASSERT_TRUE(minimal);
  EXPECT_EQ(write_agent_session_event(*minimal), event_json());

  // The members stand in declaration order, so the text must survive a round trip unchanged. The
  // values are ones a careless writer would drop or merge: an empty summary, a false flag and the
  // same path twice.
  const std::string full = event_json(
      R"("summary":"","exitCode":-1,"testPassed":false,"filesTouched":["a","a"],"decision":"deferred","artifact":)" +
      artifact_json() +
      R"(,"authorSignals":{"declared":"human","interactive":true},)"
      R"("authorship":{"authorship":"human","declared":true,"ruleVersion":1,"assumed":false,"basis":"declaration","host":"codex"})");
  auto e = read_agent_session_event(full);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->exit_code, -1);
  EXPECT_EQ(e->test_passed, false);
  EXPECT_EQ(e->summary, "");
  EXPECT_EQ(write_agent_session_event(*e), full);
  // nlohmann::json keeps object keys sorted, unlike the direct writer, so here "artifact" comes
  // first and "testPassed" last. The substring lengths 12 and 19 are those of the expected pieces.
  const std::string sorted = json::write_value(to_value(*e));
  EXPECT_EQ(sorted.substr(0, 12), "{\"artifact\":");
  EXPECT_EQ(sorted.substr(sorted.size() - 19), "\"testPassed\":false}");
  EXPECT_EQ(read_agent_session_event(json::write_value(to_value(*e))).value(), *e);
}

TEST(AgentSessionEvent, FilesTouchedList) {
  // 342 euro signs of three bytes each make 1026 bytes: under 1024 as characters but over it as
  // bytes, which shows that the cap counts bytes.
  std::string three_byte_path;
  for (int i = 0; i < 342; ++i) three_byte_path += "\xe2\x82\xac";
  struct Case {
    std::string files;
    std::string expected;
  };
  // The last two cases strip the closing bracket from a full list and add a 4097th entry. An
  // integer there is a type error, so an entry is read as a string before the count is checked; a
  // 2000-byte string there reports the entry cap, so the count is checked before the length.
  const std::vector<Case> cases = {
      {"[]", "ok"},
      {"null", "invalid type: null, expected an array of at most 4096 workspace-relative paths"},
      {"\"a\"", "invalid type: string \"a\", expected an array of at most 4096 workspace-relative paths"},
      {paths(4096), "ok"},
      {paths(4097), "filesTouched exceeds 4096-entry cap"},
      {paths(1, 1024), "ok"},
      {paths(1, 1025), "filesTouched path exceeds 1024-byte cap: 1025 bytes"},
      {"[" + jq(three_byte_path) + "]", "filesTouched path exceeds 1024-byte cap: 1026 bytes"},
      {paths(4096).substr(0, paths(4096).size() - 1) + "," + jq(std::string(2000, 'x')) + "]",
       "filesTouched exceeds 4096-entry cap"},
      {paths(4096).substr(0, paths(4096).size() - 1) + ",7]", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(event_json("\"filesTouched\":" + c.files)), c.expected) << c.files.substr(0, 40);
  }
  // An empty list and a missing key are the same to the writer: both leave filesTouched out.
  auto empty = read_agent_session_event(event_json(R"("filesTouched":[])"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(write_agent_session_event(*empty), event_json());
  // Reading stops at the first failure: the entry cap, met while the list is
  // read, comes before the id cap, which the record's check applies once
  // every key is read.
  EXPECT_EQ(message_of(event_json("\"filesTouched\":" + paths(5000), std::string(600, 'i'))),
            "filesTouched exceeds 4096-entry cap");
}

TEST(AgentSessionEvent, CapsAndOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Caps are inclusive, so 512 passes and 513 fails, and id is checked before sessionId when both
  // are too long. A 600-byte id with observedAt missing reports the missing key, since caps wait
  // until the record is complete. observedAt itself has no cap at 100000 bytes. The exitCode
  // 9223372036854775808 is one above the largest signed 64-bit value, and 1.0 is refused although
  // its value is whole.
  const std::vector<Case> cases = {
      {event_json({}, std::string(512, 'i')), "ok"},
      {event_json({}, std::string(513, 'i')), "agent capture id exceeds 512-byte cap: 513 bytes"},
      {event_json({}, "e", std::string(513, 's')), "agent capture sessionId exceeds 512-byte cap: 513 bytes"},
      {event_json({}, std::string(513, 'i'), std::string(513, 's')), "agent capture id exceeds 512-byte cap: 513 bytes"},
      {event_json("\"summary\":" + jq(std::string(8192, 'x'))), "ok"},
      {event_json("\"summary\":" + jq(std::string(8193, 'x'))), "agent event summary exceeds 8192-byte cap: 8193 bytes"},
      {event_json("\"observedAt\":\"t2\"").replace(0, 0, ""), "duplicate field `observedAt`"},
      {R"({"id":)" + jq(std::string(600, 'i')) + R"(,"sessionId":"s","kind":"plan"})", "missing field `observedAt`"},
      {R"({"id":"e","sessionId":"s","kind":"plan","observedAt":)" + jq(std::string(100000, 't')) + "}", "ok"},
      {event_json(R"("summary":"a","summary":"a")"), "duplicate field `summary`"},
      {event_json(R"("summary":null,"exitCode":null,"testPassed":null,"decision":null,"artifact":null)"), "ok"},
      {event_json(R"("decision":"Accepted")"), "unknown variant `Accepted`, expected one of `accepted`, `rejected`, `deferred`"},
      {R"({"id":"e","sessionId":"s","kind":"Task_prompt","observedAt":"t"})",
       "unknown variant `Task_prompt`, expected one of `task_prompt`, `plan`, `assistant_message`, `tool_call`, "
       "`command_result`, `test_result`, `file_touch`, `user_decision`, `stop`"},
      {event_json(R"("exitCode":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {event_json(R"("exitCode":1.0)"), "invalid type: floating point `1.0`, expected i64"},
      {event_json(R"("unknown":{"deep":[[[{}]]]})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.expected) << c.text.substr(0, 80);
}

TEST(AgentSessionEvent, AuthorSignalsAreReadLeniently) {
  // Each value is well-formed JSON but not usable as signals: an over-long string, a wrong type,
  // null or an array that does not fit. The event must still be read, just without signals.
  const std::string lenient[] = {
      R"("authorSignals":{"declared":)" + jq(std::string(600, 'd')) + "}",
      R"("authorSignals":"human")",
      R"("authorSignals":null)",
      R"("authorSignals":{"interactive":"yes"})",
      R"("authorSignals":[1,2,3,4,5,6,7,8])",
  };
  for (const auto& extra : lenient) {
    auto e = read_agent_session_event(event_json(extra));
    ASSERT_TRUE(e) << extra;
    EXPECT_FALSE(e->author_signals.has_value()) << extra;
    // The dropped signals leave no trace in the output, which equals that of an event that had
    // none.
    EXPECT_EQ(write_agent_session_event(*e), event_json());
  }
  // An unknown key inside the object does not cost the known ones: host is kept and zzz is
  // ignored.
  auto kept = read_agent_session_event(event_json(R"("authorSignals":{"host":"codex","zzz":1})"));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->author_signals.has_value());
  EXPECT_EQ(kept->author_signals->host, "codex");
  // Malformed JSON under the key still fails the event.
  EXPECT_EQ(message_of(event_json(R"("authorSignals":{"host":})")), "expected value");
  // A bad verdict fails the whole event; null is no verdict.
  EXPECT_NE(message_of(event_json(R"("authorship":{"authorship":"human","declared":true,"ruleVersion":1,"basis":"x"})")),
            "ok");
  EXPECT_EQ(message_of(event_json(R"("authorship":null)")), "ok");
}

// An event may also be an array whose elements follow the declaration order of the keys. The four
// required ones are enough, and later ones may be left off the end. Three elements are too few,
// and thirteen are one more than the twelve fields.
TEST(AgentSessionEvent, PositionalForm) {
  auto e = read_agent_session_event(R"(["e","s","stop","t"])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->kind, AgentSessionEventKind::kStop);
  auto e2 = read_agent_session_event(R"(["e","s","stop","t","sum",3,true,["f"]])");
  ASSERT_TRUE(e2) << e2.error().text();
  EXPECT_EQ(e2->files_touched, std::vector<std::string>{"f"});
  EXPECT_FALSE(read_agent_session_event(R"(["e","s","stop"])"));
  EXPECT_FALSE(read_agent_session_event(R"(["e","s","stop","t",null,null,null,[],null,null,null,null,1])"));
}

TEST(AgentSessionEvent, RequestBodyPaths) {
  const std::string good = event_json();
  struct Case {
    std::string body;
    std::string path;
    std::string message;
  };
  // The path shows where a check runs. A wrong element type is placed at the element,
  // [0].filesTouched[3], and the entry cap at the list, but the summary cap belongs to the check
  // on the finished record and so names just [1]. A bad digest likewise names the artifact, not
  // its contentDigest key.
  const std::vector<Case> cases = {
      {"[" + good + "," + good + R"(,{"id":"e","sessionId":"s","kind":"nope","observedAt":"t"}])", "[2].kind",
       "unknown variant `nope`"},
      {"[" + event_json("\"filesTouched\":" + paths(4097)) + "]", "[0].filesTouched", "filesTouched exceeds 4096-entry cap"},
      {"[" + event_json(R"("filesTouched":["a","b","c",false])") + "]", "[0].filesTouched[3]", "invalid type: boolean `false`"},
      {"[" + good + "," + event_json("\"summary\":" + jq(std::string(9000, 's'))) + "]", "[1]",
       "agent event summary exceeds 8192-byte cap: 9000 bytes"},
      {"[" + event_json("\"artifact\":" + artifact_json("xyz")) + "]", "[0].artifact",
       "contentDigest must be 64 hex chars (sha256); got \"xyz\""},
      {"[" + event_json(R"("authorship":{"authorship":"human","declared":1,"ruleVersion":1})") + "]",
       "[0].authorship.declared", "invalid type: integer `1`"},
  };
  for (const auto& c : cases) {
    auto r = read_agent_session_events_body(c.body);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().path, c.path);
    // Expected messages are prefixes, so that long lists of allowed variants need not be repeated;
    // the comparison is cut to the prefix length.
    EXPECT_EQ(r.error().message.substr(0, c.message.size()), c.message) << r.error().message;
    // The two extra characters are the colon and space between path and message.
    EXPECT_EQ(r.error().text().substr(0, c.path.size() + 2), c.path + ": ");
  }
  // The body reader stops after the first complete JSON value, so the text behind the list is not
  // an error.
  auto list = read_agent_session_events_body("[" + good + "," + good + "] trailing");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

TEST(SessionArtifactRef, DigestAndCaps) {
  // 171 characters of three bytes are 513 bytes, one over the id cap.
  std::string three_byte_id;
  for (int i = 0; i < 171; ++i) three_byte_id += "\xe2\x82\xac";
  const std::string upper = std::string(63, 'F') + "0";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {artifact_json(), "ok"},
      {artifact_json(upper), "ok"},
      {artifact_json(std::string(63, 'a')),
       "contentDigest must be 64 hex chars (sha256); got \"" + std::string(63, 'a') + "\""},
      {artifact_json(std::string(65, 'a')),
       "contentDigest must be 64 hex chars (sha256); got \"" + std::string(65, 'a') + "\""},
      {artifact_json(std::string(63, 'a') + "g"),
       "contentDigest must be 64 hex chars (sha256); got \"" + std::string(63, 'a') + "g\""},
      {artifact_json(std::string(62, 'a') + "\xc3\xa9"),
       "contentDigest must be 64 hex chars (sha256); got \"" + std::string(62, 'a') + "\xc3\xa9\""},
      {artifact_json("a\"\\\t\n\r\x01\x7f"),
       "contentDigest must be 64 hex chars (sha256); got \"a\\\"\\\\\\t\\n\\r\\u{1}\\u{7f}\""},
      {artifact_json().replace(artifact_json().find("\"a1\""), 4, jq(std::string(512, 'i'))), "ok"},
      {artifact_json().replace(artifact_json().find("\"a1\""), 4, jq(three_byte_id)),
       "agent capture id exceeds 512-byte cap: 513 bytes"},
      {artifact_json("bad").replace(artifact_json().find("\"s1\""), 4, jq(std::string(513, 's'))),
       "agent capture sessionId exceeds 512-byte cap: 513 bytes"},
      {artifact_json().replace(artifact_json().find(",\"deleted\":false"), 16, ""), "missing field `deleted`"},
      {artifact_json().replace(artifact_json().find("raw_short"), 9, "RAW_SHORT"),
       "unknown variant `RAW_SHORT`, expected one of `raw_short`, `redacted_long`"},
      {artifact_json(kDigest, R"("note":{"x":1})"), "ok"},
  };
  for (const auto& c : cases) {
    auto r = read_session_artifact_ref(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.text.substr(0, 80);
  }
  // Upper-case hex is accepted and written back as it came, not folded to lower case.
  auto up = read_session_artifact_ref(artifact_json(upper));
  ASSERT_TRUE(up);
  EXPECT_NE(write_session_artifact_ref(*up).find(upper), std::string::npos);

  // A null expiry is read as absent, and the writer then leaves the key out instead of writing
  // null.
  const std::string no_expiry = artifact_json().replace(artifact_json().find("\"e\""), 3, "null");
  auto a = read_session_artifact_ref(no_expiry);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->expires_at.has_value());
  EXPECT_EQ(write_session_artifact_ref(*a),
            R"({"id":"a1","sessionId":"s1","retentionClass":"raw_short","createdAt":"c","redactionPolicyVersion":"v",)"
            R"("contentDigest":")" + kDigest + R"(","deleted":false})");
  // Positional: all eight elements are needed.
  EXPECT_TRUE(read_session_artifact_ref(R"(["a","s","redacted_long","c",null,"v",")" + kDigest + R"(",true])"));
  EXPECT_FALSE(read_session_artifact_ref(R"(["a","s","redacted_long","c",null,"v",")" + kDigest + R"("])"));
}

// Display names are in camel case and differ from the wire tokens: task_prompt on the wire is
// TaskPrompt here.
TEST(AgentSessionEvent, DisplayNames) {
  EXPECT_EQ(display_name(AgentSessionEventKind::kFileTouch), "FileTouch");
  EXPECT_EQ(display_name(AgentSessionEventKind::kTaskPrompt), "TaskPrompt");
  EXPECT_EQ(display_name(AgentSessionEventKind::kStop), "Stop");
}

}  // namespace
