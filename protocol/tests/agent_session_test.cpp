/*
 * Checks how a session record is read from JSON and written back, through three kinds of reader.
 * The text reader wants exactly one value and reports line and column; the body reader reports a
 * path and ignores what follows the first value; the value reader works on a parsed document and
 * has neither. Most tests start from a small valid text and change one part. The exact messages
 * matter, because they show which of several problems is found first.
 */
#include "dadid_protocol/agent_session.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Gives "ok" or the message without line and column, so cases about caps need not count columns.
// Refusals uses text() where the position matters.
std::string error_text(const std::expected<AgentSession, json::DecodeError>& r) {
  return r ? std::string("ok") : r.error().message;
}

// A session text with the given keys replaced or added (raw JSON values).
std::string session_with(const std::string& extra = {}) {
  // Holds the four required keys and no origin, which leaves the default visible to tests. extra
  // is appended last, as raw members without a leading comma.
  std::string s = R"({"id":"s1","agent":"codex","startedAt":"2026-01-01T00:00:00Z","redactionPolicyVersion":"v1")";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

using dadid::protocol_testing::jq;

TEST(AgentSession, FullRecordRoundTripsByteForByte) {
  // The keys are in the writer's order, so the output must equal the input. The value form further
  // down holds the same data with its keys sorted by nlohmann::json.
  const std::string text =
      R"({"id":"s1","agent":"claude_code","repo":"r","branch":"main","worktreePath":"/w","title":"T",)"
      R"("startedAt":"a","endedAt":"b","redactionPolicyVersion":"v2","origin":"import"})";
  auto s = read_agent_session(text);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->agent, AgentKind::kClaudeCode);
  EXPECT_EQ(s->origin, SessionOrigin::kImport);
  EXPECT_EQ(write_agent_session(*s), text);
  EXPECT_EQ(json::write_value(to_value(*s)),
            R"({"agent":"claude_code","branch":"main","endedAt":"b","id":"s1","origin":"import",)"
            R"("redactionPolicyVersion":"v2","repo":"r","startedAt":"a","title":"T","worktreePath":"/w"})");
}

TEST(AgentSession, RequiredOnlyWritesDefaultOriginAndOmitsAbsentKeys) {
  // Null for an optional key reads as absent, and the key is gone on writing. origin behaves
  // differently: left out of the input, it becomes capture and is written out.
  auto s = read_agent_session(session_with(R"("repo":null,"title":null)"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->repo.has_value());
  EXPECT_EQ(s->origin, SessionOrigin::kCapture);
  EXPECT_EQ(write_agent_session(*s),
            R"({"id":"s1","agent":"codex","startedAt":"2026-01-01T00:00:00Z","redactionPolicyVersion":"v1","origin":"capture"})");
}

TEST(AgentSession, CapsAreInclusiveAndCountBytes) {
  const std::string two_byte = "\xc3\xa9";  // é
  // Repeats a unit that may be longer than one byte, which std::string(n, c) cannot do.
  auto rep = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string key;
    std::string value;
    std::string expected;
  };
  // 256 two-byte characters are 512 bytes and pass; 257 are 514 bytes and fail, although they are
  // far fewer than 512 characters. startedAt and redactionPolicyVersion have no cap at the sizes
  // tried here.
  const std::vector<Case> cases = {
      {"id", std::string(512, 'a'), "ok"},
      {"id", std::string(513, 'a'), "agent capture id exceeds 512-byte cap: 513 bytes"},
      {"id", rep(two_byte, 256), "ok"},
      {"id", rep(two_byte, 257), "agent capture id exceeds 512-byte cap: 514 bytes"},
      {"repo", std::string(512, 'r'), "ok"},
      {"repo", std::string(513, 'r'), "agent session repo exceeds 512-byte cap: 513 bytes"},
      {"branch", std::string(513, 'b'), "agent session branch exceeds 512-byte cap: 513 bytes"},
      {"worktreePath", std::string(2048, 'w'), "ok"},
      {"worktreePath", std::string(2049, 'w'), "agent session worktreePath exceeds 2048-byte cap: 2049 bytes"},
      {"title", std::string(512, 't'), "ok"},
      {"title", std::string(513, 't'), "agent session title exceeds 512-byte cap: 513 bytes"},
      {"startedAt", std::string(10000, 'x'), "ok"},
      {"redactionPolicyVersion", std::string(100000, 'v'), "ok"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"agent":"codex")";
    // Fills the required string keys with "x" except the one under test. A key outside this list
    // is added once after the loop, so that no case fails as a duplicate.
    for (const char* k : {"id", "startedAt", "redactionPolicyVersion"}) {
      text += ",\"" + std::string(k) + "\":" + jq(c.key == k ? c.value : std::string("x"));
    }
    if (c.key != "id" && c.key != "startedAt" && c.key != "redactionPolicyVersion") {
      text += ",\"" + c.key + "\":" + jq(c.value);
    }
    text += "}";
    auto r = read_agent_session(text);
    EXPECT_EQ(error_text(r), c.expected) << c.key << " " << c.value.size();
    if (r) {
      // Whatever the reader accepts, the writer must turn into text that the reader accepts again,
      // also at the exact cap.
      EXPECT_TRUE(read_agent_session(write_agent_session(*r)).has_value());
    }
  }
}

TEST(AgentSession, FirstCapInFieldOrderWinsAndStructuralErrorsBeatCaps) {
  const std::string long_id = std::string(600, 'i');
  const std::string long_title = std::string(600, 't');
  // title stands first in this text, yet id is reported: caps are checked in the order of the
  // record's fields, not of the input.
  EXPECT_EQ(error_text(read_agent_session(R"({"title":)" + jq(long_title) + R"(,"id":)" + jq(long_id) +
                                          R"(,"agent":"codex","startedAt":"a","redactionPolicyVersion":"v"})")),
            "agent capture id exceeds 512-byte cap: 600 bytes");
  // A wrong type after an over-long value is reported, not the cap.
  EXPECT_EQ(error_text(read_agent_session(R"({"id":)" + jq(long_id) +
                                          R"(,"agent":"codex","startedAt":"a","redactionPolicyVersion":"v","branch":5})")),
            "invalid type: integer `5`, expected a string");
  // A missing key is reported before a cap.
  EXPECT_EQ(error_text(read_agent_session(R"({"id":)" + jq(long_id) + R"(,"agent":"codex","startedAt":"a"})")),
            "missing field `redactionPolicyVersion`");
}

TEST(AgentSession, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mark where reading stopped. A missing key is reported at the closing
  // brace, column 62 in the first case, and a bad variant at its closing quote. The array form
  // needs nine elements, because redactionPolicyVersion is the ninth; the tenth, origin, has a
  // default, and an eleventh is refused. In the last case the session takes 92 bytes and a space
  // follows, so the extra brace is at column 94.
  const std::vector<Case> cases = {
      {R"({"agent":"codex","startedAt":"a","redactionPolicyVersion":"v"})", "missing field `id` at line 1 column 62"},
      {R"({"id":"a","id":"a","agent":"codex","startedAt":"a","redactionPolicyVersion":"v"})",
       "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","agent":"Codex","startedAt":"a","redactionPolicyVersion":"v"})",
       "unknown variant `Codex`, expected one of `claude_code`, `codex`, `opencode`, `hermes` at line 1 column 25"},
      {R"({"id":"a","agent":"aider","startedAt":"a","redactionPolicyVersion":"v"})",
       "unknown variant `aider`, expected one of `claude_code`, `codex`, `opencode`, `hermes` at line 1 column 25"},
      {R"({"id":"a","agent":"codex","startedAt":"a","redactionPolicyVersion":"v","origin":"Import"})",
       "unknown variant `Import`, expected one of `capture`, `import` at line 1 column 88"},
      {R"({"id":"a","agent":"codex","startedAt":"a","redactionPolicyVersion":"v","origin":null})",
       "invalid type: null, expected enum SessionOrigin at line 1 column 84"},
      {R"({"id":null,"agent":"codex","startedAt":"a","redactionPolicyVersion":"v"})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"("s1")", "invalid type: string \"s1\", expected struct AgentSession at line 1 column 4"},
      {R"(["a","codex",null,null,null,null,"s"])", "invalid length 7, expected struct AgentSession with at least 9 elements at line 1 column 37"},
      {R"(["a","codex",null,null,null,null,"s",null,"v","capture",1])",
       "invalid length, expected struct AgentSession with at most 10 elements at line 1 column 56"},
      {session_with() + " {}", "trailing characters at line 1 column 94"},
  };
  for (const auto& c : cases) {
    auto r = read_agent_session(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(AgentSession, EnumOneKeyObjectFormAndPositionalForm) {
  // An enum may also be an object with the variant as its single key and null as its value. A
  // value other than null, or a second key, is refused. The 7 is the length of "codex" with its
  // quotes.
  auto s = read_agent_session(session_with().replace(session_with().find("\"codex\""), 7, R"({"hermes":null})"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->agent, AgentKind::kHermes);
  EXPECT_FALSE(read_agent_session(session_with().replace(session_with().find("\"codex\""), 7, R"({"hermes":1})")));
  EXPECT_FALSE(read_agent_session(
      session_with().replace(session_with().find("\"codex\""), 7, R"({"hermes":null,"codex":null})")));

  // Nine elements leave out origin, which falls back to capture; p10 adds the tenth and sets it to
  // import.
  auto p = read_agent_session(R"(["a","opencode",null,"main",null,null,"s",null,"v"])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->branch, "main");
  EXPECT_EQ(p->origin, SessionOrigin::kCapture);
  EXPECT_EQ(write_agent_session(*p),
            R"({"id":"a","agent":"opencode","branch":"main","startedAt":"s","redactionPolicyVersion":"v","origin":"capture"})");
  auto p10 = read_agent_session(R"(["a","opencode",null,null,null,null,"s",null,"v","import"])");
  ASSERT_TRUE(p10);
  EXPECT_EQ(p10->origin, SessionOrigin::kImport);
}

TEST(AgentSession, UnknownKeysAreSkippedWhateverTheirShape) {
  auto s = read_agent_session(session_with(R"("extra":{"a":[1,{"b":null}],"c":"\u0000"},"more":[[[]]])"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(write_agent_session(*s).find("extra"), std::string::npos);
  // Deep input under an unknown key is no danger to the stack, closed or not.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // 200000 nested arrays would exhaust the stack of a reader that recursed once per level, so
  // skipping must not do so.
  EXPECT_TRUE(read_agent_session(session_with("\"deep\":" + deep)));
  // The brackets are not closed, so the skip has to end with an ordinary error at the end of
  // input.
  const std::string open(64 * 1024, '[');
  auto r = read_agent_session(R"({"x":)" + open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "EOF while parsing a value");
}

TEST(AgentSession, RequestBodiesNameThePathAndIgnoreTheRest) {
  const std::string good = session_with();
  const std::string bad_agent = R"({"id":"x","agent":"nope","startedAt":"a","redactionPolicyVersion":"v"})";
  const std::string long_id = R"({"id":)" + jq(std::string(513, 'x')) +
                              R"(,"agent":"codex","startedAt":"a","redactionPolicyVersion":"v"})";
  // Two good sessions come before the bad one, so index 2 shows that list paths count from zero.
  auto list = json::read_body<std::vector<AgentSession>>("[" + good + "," + good + "," + bad_agent + "]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().path, "[2].agent");
  EXPECT_EQ(list.error().text().substr(0, 27), "[2].agent: unknown variant ");

  // A cap failure names the record, not the field.
  auto cap = json::read_body<std::vector<AgentSession>>("[" + good + "," + long_id + "]");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().path, "[1]");
  EXPECT_EQ(cap.error().message, "agent capture id exceeds 512-byte cap: 513 bytes");

  // A single session at the top has no path; the body's tail is ignored.
  auto top = read_agent_session_body(long_id);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().path, "");
  // The body reader takes the first session and leaves the second and the garbage unread, while
  // the text reader refuses even two good sessions in a row.
  auto first = read_agent_session_body(good + good + "garbage");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(read_agent_session(good + good));

  // An unreadable key is written as '?', and a path of only '?' is left out.
  auto unreadable = read_agent_session_body(R"({"id":"a",)" "\"\\q\":1}");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().path, "");
  auto nested = json::read_body<std::vector<AgentSession>>(R"([{"id":"a",)" "\"\\q\":1}]");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().path, "[0].?");
}

TEST(AgentSession, ValueReaderHasNoPositionOrPath) {
  auto v = nlohmann::json::parse(session_with());
  // With no source text there is no position to report, so text() is the bare message, without
  // line, column or path.
  auto s = json::read_value<AgentSession>(v);
  ASSERT_TRUE(s);
  v["agent"] = "x";
  auto r = json::read_value<AgentSession>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown variant `x`, expected one of `claude_code`, `codex`, `opencode`, `hermes`");
}

TEST(AgentSession, WireTokens) {
  EXPECT_EQ(json::to_wire(AgentKind::kClaudeCode), "claude_code");
  EXPECT_EQ(json::from_wire<AgentKind>("hermes"), AgentKind::kHermes);
  // Wire tokens are matched by exact case, and an unknown one gives an empty optional rather than
  // an error.
  EXPECT_EQ(json::from_wire<AgentKind>("Hermes"), std::nullopt);
}

}  // namespace
