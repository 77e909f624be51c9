/*
 * Pins how a session log of JSON lines becomes a session with events: which lines yield events,
 * how ids, titles and clock come out, and where the limits cut. Most tests build small logs with
 * the line helper and compare the result of convert_claude_session; one runs a data file from the
 * source tree. The last two call the message classifiers directly.
 */
#include "dadid_capture/convert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_testing/temp_dir.hpp"

namespace dadid::capture {
namespace {

using protocol::AgentSessionEventKind;

std::string fixture() { return testing::read_file(std::string(DADID_SOURCE_DIR) + "/capture/tests/data/session.jsonl"); }

std::vector<std::string> written(const std::vector<protocol::AgentSessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(protocol::write_agent_session_event(e));
  return out;
}

TEST(ConvertClaudeSession, ShippedTranscript) {
  const auto converted = convert_claude_session("abc", std::string("/w/app"), fixture());
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  EXPECT_EQ(protocol::write_agent_session(converted->session),
            R"({"id":"sess_claude_abc","agent":"claude_code","branch":"feature/cache","worktreePath":"/w/app",)"
            R"("title":"Build caching","startedAt":"2026-03-01T10:00:00.000Z","endedAt":"2026-03-01T10:09:59.000Z",)"
            R"("redactionPolicyVersion":"rp-1","origin":"import"})");
  const std::vector<std::string> want = {
      R"({"id":"ev_sess_claude_abc_2","sessionId":"sess_claude_abc","kind":"task_prompt",)"
      R"("observedAt":"2026-03-01T10:00:00.000Z","summary":"Please add caching to the build"})",
      R"({"id":"ev_sess_claude_abc_4","sessionId":"sess_claude_abc","kind":"assistant_message",)"
      R"("observedAt":"2026-03-01T10:00:02.000Z","summary":"I'll look at the build first.\n\nThen mail <redacted>."})",
      R"({"id":"ev_sess_claude_abc_4_1","sessionId":"sess_claude_abc","kind":"tool_call",)"
      R"("observedAt":"2026-03-01T10:00:02.000Z","summary":"tool: Read, Edit"})",
      R"({"id":"ev_sess_claude_abc_9","sessionId":"sess_claude_abc","kind":"task_prompt",)"
      R"("observedAt":"2026-03-01T10:00:05.000Z","summary":"Also run the tests"})",
  };
  EXPECT_EQ(written(converted->events), want);
}

// Builds one log line. rest is spliced in before the closing brace, so it must start with a comma;
// an empty ts leaves the timestamp out. line("system", "t") gives
// {"type":"system","timestamp":"t"}.
std::string line(const std::string& type, const std::string& ts, const std::string& rest = "") {
  std::string out = R"({"type":")" + type + "\"";
  if (!ts.empty()) out += R"(,"timestamp":")" + ts + "\"";
  return out + rest + "}";
}

// A title and a prompt are not enough: without one timestamp there is no start or end to report,
// and the conversion fails instead of inventing them. Empty input fails the same way.
TEST(ConvertClaudeSession, NoTimestampedLineIsRefused) {
  const std::string text = line("ai-title", "", R"(,"aiTitle":"t")") + "\n" +
                           line("user", "", R"(,"message":{"content":"hello"})") + "\n";
  const auto r = convert_claude_session("s1", std::nullopt, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "validation error: session s1: no timestamped conversation lines; refusing to fabricate a session clock");
  EXPECT_FALSE(convert_claude_session("s1", std::nullopt, "").has_value());
}

TEST(ConvertClaudeSession, TitlesAndClockWithoutEvents) {
  // Only a system line carries a time: a session with no events; the first
  // prompt (untimed) is the title when no title line exists.
  const std::string text = line("user", "", R"(,"message":{"content":"  first words  "})") + "\n" +
                           line("system", "2026-01-01T00:00:00Z");
  const auto r = convert_claude_session("s2", std::nullopt, text);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->session.started_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r->session.ended_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r->session.title, "first words");
  EXPECT_FALSE(r->session.branch || r->session.worktree_path || r->session.repo);

  // The agent title beats the prompt; a title that redacts to nothing useful
  // is still redacted; an empty title means none.
  const std::string titled = line("ai-title", "", R"(,"aiTitle":"mail a@b.io")") + "\n" + text;
  EXPECT_EQ(convert_claude_session("s2", std::nullopt, titled)->session.title, "mail <redacted>");
  // A blank custom title does not fall back to the prompt "first words"; the session ends up with
  // no title.
  const std::string blank = line("custom-title", "", R"(,"customTitle":"   ")") + "\n" + text;
  EXPECT_FALSE(convert_claude_session("s2", std::nullopt, blank)->session.title.has_value());
}

TEST(ConvertClaudeSession, SummaryCutOnACharacterBoundary) {
  std::string words(509, 'a');
  for (int i = 0; i < 30; ++i) words += "\xE2\x82\xAC";  // euro signs: 3 bytes each
  ASSERT_EQ(words.size(), 599u);
  // The timestamp here is just "t": the tests use such short marks freely, because times are
  // expected to pass through as text.
  const auto r = convert_claude_session(
      "s3", std::nullopt, line("user", "t", R"(,"message":{"content":")" + words + "\"}"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(*r->events[0].summary, words.substr(0, 512));  // 509 + one whole euro sign
  // A limit of 4 falls inside the three-byte euro sign, which is dropped whole; a limit of 5 just
  // fits it.
  EXPECT_EQ(bounded("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(bounded("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(bounded("", 0), "");
}

// Each of the 1001 assistant lines offers a text and a tool event, 2002 in all. Lines count from
// 0, so a last id of 999_1 means 1000 lines were kept in full, 2000 events. The final system line
// comes after the cap and must still set the end time.
TEST(ConvertClaudeSession, EventCapKeepsTheClockMoving) {
  std::string text;
  for (int i = 0; i < 1001; ++i) {
    text += line("assistant", "t" + std::to_string(i),
                 R"(,"message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":"Bash"}]})") +
            "\n";
  }
  text += line("system", "the-end") + "\n";
  const auto r = convert_claude_session("s4", std::nullopt, text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->events.size(), kMaxConvertedEvents);
  EXPECT_EQ(r->events.back().id, "ev_sess_claude_s4_999_1");
  EXPECT_EQ(r->session.ended_at, "the-end");
}

// Too deep, trailing text, not an object, stray bytes, invalid UTF-8 inside a
// string (callers replace it before converting): all passed over, all counted.
TEST(ConvertClaudeSession, UnreadableLinesCountButArePassedOver) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const std::string text = line("user", "t0", R"(,"ignored":)" + deep + R"(,"message":{"content":"deep"})") + "\n" +
                           line("user", "t1", R"(,"message":{"content":"kept"})") + " trailing\n" +
                           "[1,2]\n" + std::string("\xFF\xFE\x00garbage\n", 11) +
                           line("user", "t2", R"(,"message":{"content":"invalid \xFF bytes"})") + "\n" +
                           line("user", "t3", R"(,"message":{"content":"ok"})");
  const auto r = convert_claude_session("s5", std::nullopt, std::string_view(text.data(), text.size()));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->events.size(), 1u);
  // Five unreadable lines come first, at positions 0 to 4, so the good line has position 5.
  EXPECT_EQ(r->events[0].id, "ev_sess_claude_s5_5");
  EXPECT_EQ(*r->events[0].summary, "ok");
  // The skipped lines carry t0 to t2, yet none of them starts the clock.
  EXPECT_EQ(r->session.started_at, "t3");
}

TEST(ConvertClaudeSession, NestingUpToTheCapIsRead) {
  // The line object is level 1, so 126 more levels fit under the cap of 127.
  const std::string fits = std::string(126, '[') + std::string(126, ']');
  // One level more than fits: the line object plus 127 arrays makes 128.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const auto r = convert_claude_session(
      "s7", std::nullopt,
      line("user", "t0", R"(,"x":)" + too_deep + R"(,"message":{"content":"no"})") + "\n" +
          line("user", "t1", R"(,"x":)" + fits + R"(,"message":{"content":"yes"})"));
  ASSERT_TRUE(r.has_value());
  // Only the second line gives an event, so going over the cap loses that line and not the
  // session.
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(*r->events[0].summary, "yes");
}

TEST(ConvertClaudeSession, WorktreeIsBounded) {
  const std::string long_path(3000, 'p');
  const auto r = convert_claude_session("s6", long_path, line("system", "t"));
  ASSERT_TRUE(r.has_value());
  // The 3000-byte path is cut to the limit, not refused.
  EXPECT_EQ(r->session.worktree_path->size(), kWorktreeMaxBytes);
}

TEST(UserText, Cases) {
  MessageContent s{MessageContent::Shape::kString, "  hi  ", {}};
  EXPECT_EQ(user_text(s), "hi");
  // Text opening with a harness tag is not a user prompt, even after leading white space.
  s.text = " \n<command-name>/clear</command-name>";
  EXPECT_FALSE(user_text(s));
  // An array with nothing but tool results holds no words from the user.
  MessageContent a{MessageContent::Shape::kArray, "", {{"tool_result", std::nullopt, std::nullopt}}};
  EXPECT_FALSE(user_text(a));
  // Text items are joined with one space; the item without text adds neither words nor a second
  // space.
  a.items = {{"text", " one", std::nullopt}, {"text", std::nullopt, std::nullopt}, {"text", "two ", std::nullopt}};
  EXPECT_EQ(user_text(a), "one two");
  EXPECT_FALSE(user_text(MessageContent{}));
  EXPECT_TRUE(is_harness_injected("\t<task-notification>x"));
  // A tag in the middle of a sentence is ordinary user text; only the start counts.
  EXPECT_FALSE(is_harness_injected("see <system-reminder>"));
}

// A message with only a tool call gives one tool event and no empty text event. Plain string
// content gives no event for the assistant, while user_text accepts it for the user.
TEST(ClassifyAssistantLine, Cases) {
  MessageContent c{MessageContent::Shape::kArray, "", {{"tool_use", std::nullopt, "Grep"}}};
  const auto only_tool = classify_assistant_line(c);
  ASSERT_EQ(only_tool.size(), 1u);
  EXPECT_EQ(only_tool[0].first, AgentSessionEventKind::kToolCall);
  EXPECT_EQ(only_tool[0].second, "tool: Grep");
  EXPECT_TRUE(classify_assistant_line(MessageContent{MessageContent::Shape::kString, "text", {}}).empty());
}

}  // namespace
}  // namespace dadid::capture
