/*
 * Tests the derivation of turns from events built in memory, without a ledger. The cases cover the
 * role of each event kind, the members carried into a turn together with the JSON row made from
 * it, and the numbering when leading events are skipped. The event helper supplies the same
 * session and time throughout, so the expected rows can be written out as literals.
 */
#include <gtest/gtest.h>

#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::turns {
namespace {

using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;
using K = AgentSessionEventKind;

// Leaving out the summary gives an event without one, which is not the same as an empty summary.
AgentSessionEvent event(std::string id, K kind, std::optional<std::string> summary = std::nullopt) {
  AgentSessionEvent e;
  e.id = std::move(id);
  e.session_id = "s1";
  e.kind = kind;
  e.observed_at = "2026-01-02T03:04:05.000Z";
  e.summary = std::move(summary);
  return e;
}

TEST(DerivedTurnTest, OneTurnPerEventWithItsRole) {
  const std::pair<K, std::string_view> roles[] = {
      {K::kTaskPrompt, "user"},    {K::kPlan, "assistant"},      {K::kAssistantMessage, "assistant"},
      {K::kToolCall, "tool"},      {K::kCommandResult, "tool"},  {K::kTestResult, "tool"},
      {K::kFileTouch, "tool"},     {K::kUserDecision, "user"},   {K::kStop, "other"},
  };
  std::vector<AgentSessionEvent> events;
  for (const auto& [kind, role] : roles) events.push_back(event("e" + std::to_string(events.size()), kind, "s"));
  const auto turns = derive_all_turns(events);
  // Must stop the test on a mismatch, because the loop below indexes the roles by turn.
  ASSERT_EQ(turns.size(), std::size(roles));
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i].seq, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(turns[i].role, roles[i].second);
    EXPECT_EQ(turns[i].kind, roles[i].first);
  }
}

TEST(DerivedTurnTest, CopiesTheEventsMembers) {
  auto e = event("e1", K::kCommandResult);
  e.exit_code = 2;
  e.test_passed = false;
  e.files_touched = {"a.rs", "b.rs"};
  // A turn has no member for the decision, so nothing below checks it.
  e.decision = protocol::AgentDecision::kAccepted;
  protocol::AuthorshipVerdict verdict;
  verdict.authorship = protocol::Authorship::kLoop;
  auto prompt = event("e2", K::kTaskPrompt, "hi");
  prompt.authorship = verdict;
  const std::vector<AgentSessionEvent> events = {e, prompt};
  const auto turns = derive_all_turns(events);
  ASSERT_EQ(turns.size(), 2u);
  // The event had no summary; the turn holds an empty string instead.
  EXPECT_EQ(turns[0].summary, "");
  EXPECT_EQ(turns[0].exit_code, 2);
  EXPECT_EQ(turns[0].test_passed, false);
  EXPECT_EQ(turns[0].files_touched, (std::vector<std::string>{"a.rs", "b.rs"}));
  EXPECT_EQ(turns[0].observed_at, "2026-01-02T03:04:05.000Z");
  // Without a verdict the authorship stays unset, and the row below lacks that key altogether.
  EXPECT_FALSE(turns[0].authorship);
  EXPECT_EQ(turns[1].authorship, protocol::Authorship::kLoop);

  // The exact text also pins the key order and shows that the exit code, test result and touched
  // files stay out of the row.
  EXPECT_EQ(turn_row(turns[0]).dump(), R"({"at":"2026-01-02T03:04:05.000Z","kind":"tool","seq":1,"summary":""})");
  EXPECT_EQ(turn_row(turns[1]).dump(),
            R"({"at":"2026-01-02T03:04:05.000Z","authorship":"loop","kind":"user","seq":2,"summary":"hi"})");
}

TEST(DerivedTurnTest, SkippingKeepsTheNumbering) {
  std::vector<AgentSessionEvent> events;
  for (int i = 0; i < 5; ++i) events.push_back(event("e" + std::to_string(i), K::kToolCall));
  EXPECT_TRUE(derive_all_turns(std::vector<AgentSessionEvent>{}).empty());
  const auto tail = derive_turns(events, 3);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].seq, 4);
  EXPECT_EQ(tail[1].seq, 5);
  // A skip equal to the event count and one beyond it both give an empty list.
  EXPECT_TRUE(derive_turns(events, 5).empty());
  EXPECT_TRUE(derive_turns(events, 9).empty());
  EXPECT_EQ(derive_turns(events, 0), derive_all_turns(events));
}

}  // namespace
}  // namespace dadid::daemon::turns
