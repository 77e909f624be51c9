// The structured extractor's rules over event lists.

#include <gtest/gtest.h>

#include "daemon/extract/extractor.hpp"

namespace dadid::daemon::extract {
namespace {

using protocol::AgentDecision;
using protocol::AgentSessionEvent;
using Kind = protocol::AgentSessionEventKind;

// Every event shares one session and one instant, so its place in the list is the only order the
// tests give the extractor.
AgentSessionEvent ev(std::string id, Kind kind, std::optional<std::string> summary = std::nullopt) {
  AgentSessionEvent e;
  e.id = std::move(id);
  e.session_id = "s1";
  e.kind = kind;
  e.observed_at = "2026-01-01T00:00:00.000Z";
  e.summary = std::move(summary);
  return e;
}
AgentSessionEvent command(std::string id, std::optional<std::int64_t> exit_code,
                          std::optional<std::string> summary = std::nullopt) {
  auto e = ev(std::move(id), Kind::kCommandResult, std::move(summary));
  e.exit_code = exit_code;
  return e;
}
AgentSessionEvent test(std::string id, std::optional<bool> passed) {
  auto e = ev(std::move(id), Kind::kTestResult);
  e.test_passed = passed;
  return e;
}
AgentSessionEvent decision(std::string id, AgentDecision d) {
  auto e = ev(std::move(id), Kind::kUserDecision);
  e.decision = d;
  return e;
}

// Without an end time the session is still open, which decides whether a list with no result
// events has an outcome.
protocol::AgentSession session(std::optional<std::string> ended_at = std::nullopt) {
  protocol::AgentSession s;
  s.id = "s1";
  s.started_at = "2026-01-01T00:00:00.000Z";
  s.ended_at = std::move(ended_at);
  s.redaction_policy_version = "rp-3";
  return s;
}

// The creation time is handed in, not read from a clock, so created_at can be compared exactly.
protocol::SessionMemoryDraft run(const std::vector<AgentSessionEvent>& events,
                                 const protocol::AgentSession& s = session()) {
  auto d = StructuredExtractor().extract(s, events, "2026-02-02T02:02:02.002Z");
  EXPECT_TRUE(d.has_value());
  return *d;
}

// The failure at e4 drops only e3, the tool call right before it; e2 is kept because e3 stands
// between them. e5 is kept because the command after it exits with 0.
TEST(StructuredExtractor, FillsTheDraftFromTheRulesWithEvidenceInRuleOrder) {
  auto failing = command("e4", 1, "npm test broke");
  failing.artifact = protocol::SessionArtifactRef{};
  failing.artifact->id = "art_1";
  const auto d = run({ev("e1", Kind::kTaskPrompt, "make it fast"), ev("e2", Kind::kToolCall, "edit loop"),
                      ev("e3", Kind::kToolCall, "run tests"), failing, ev("e5", Kind::kToolCall, "cache it"),
                      command("e6", 0), ev("e7", Kind::kTaskPrompt, "later prompt")});
  EXPECT_EQ(d.id, "draft_s1");
  EXPECT_EQ(d.session_id, "s1");
  EXPECT_EQ(d.problem, std::optional<std::string>("make it fast"));
  EXPECT_EQ(d.working_approach, std::optional<std::string>("edit loop; cache it"));
  EXPECT_EQ(d.failed_approaches, std::vector<std::string>{"npm test broke"});
  EXPECT_EQ(d.outcome, std::optional<std::string>("exit 0"));
  // The order is problem, approach, failures, outcome: e1, then e2 and e5, then e4 followed by its
  // artifact, then e6. The dropped e3 and the unused prompt e7 back no field, so they are left
  // out.
  EXPECT_EQ(d.evidence_refs, (std::vector<std::string>{"e1", "e2", "e5", "e4", "art_1", "e6"}));
  EXPECT_TRUE(d.conventions.empty());
  EXPECT_EQ(d.rationale, std::nullopt);
  EXPECT_EQ(d.redaction_policy_version, "rp-3");
  EXPECT_EQ(d.status, protocol::DraftStatus::kUnreviewed);
  EXPECT_EQ(d.extractor, protocol::ExtractorKind::kStructured);
  EXPECT_EQ(d.created_at, "2026-02-02T02:02:02.002Z");
  EXPECT_FALSE(d.do_not_share);
  EXPECT_EQ(StructuredExtractor().kind(), protocol::ExtractorKind::kStructured);
}

// A first prompt without a summary leaves the problem empty; the second is no fallback, and
// neither gives evidence.
TEST(StructuredExtractor, OnlyTheFirstPromptNamesTheProblem) {
  const auto d = run({ev("e1", Kind::kTaskPrompt), ev("e2", Kind::kTaskPrompt, "second")});
  EXPECT_EQ(d.problem, std::nullopt);
  EXPECT_TRUE(d.evidence_refs.empty());
}

// A missing test result or a deferred decision does not count as a failure.
TEST(StructuredExtractor, AToolCallIsDroppedOnlyWhenAFailureFollowsIt) {
  struct Case {
    const char* name;
    AgentSessionEvent follower;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"exit 2", command("f", 2), false},
      {"exit 0", command("f", 0), true},
      {"test without result", test("f", std::nullopt), true},
      {"test failed", test("f", false), false},
      {"deferred", decision("f", AgentDecision::kDeferred), true},
      {"rejected", decision("f", AgentDecision::kRejected), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second call has no follower, so it is kept in each case and only the first depends on
    // the event between them.
    const auto d = run({ev("t1", Kind::kToolCall, "first"), c.follower, ev("t2", Kind::kToolCall, "second")});
    EXPECT_EQ(d.working_approach, std::optional<std::string>(c.kept ? "first; second" : "second"));
  }
}

TEST(StructuredExtractor, AFailureWithoutSummaryStillGivesEvidence) {
  auto failing = command("c1", 3);
  failing.artifact = protocol::SessionArtifactRef{};
  failing.artifact->id = "art_9";
  // Having no summary, c1 adds no text to the failed approaches, but its id and then its
  // artifact's are still collected; the plan event adds nothing.
  const auto d = run({failing, ev("p", Kind::kPlan)});
  EXPECT_TRUE(d.failed_approaches.empty());
  // The outcome rule pushes c1 again; it is listed once.
  EXPECT_EQ(d.evidence_refs, (std::vector<std::string>{"c1", "art_9"}));
}

TEST(StructuredExtractor, OutcomeTexts) {
  EXPECT_EQ(run({command("c", -1)}).outcome, std::optional<std::string>("exit -1"));
  EXPECT_EQ(run({command("c", std::nullopt)}).outcome, std::optional<std::string>("command result"));
  // With both kinds present, the test result gives the text and the exit code is left out.
  EXPECT_EQ(run({command("c", 0), test("t", true)}).outcome, std::optional<std::string>("tests passed"));
  EXPECT_EQ(run({test("t", false)}).outcome, std::optional<std::string>("tests failed"));
  EXPECT_EQ(run({test("t", std::nullopt)}).outcome, std::optional<std::string>("test result"));
  // With no result event to go by, a closed session yields "ended" and an open one, below,
  // nothing.
  EXPECT_EQ(run({ev("p", Kind::kPlan)}, session("2026-01-01T01:00:00.000Z")).outcome,
            std::optional<std::string>("ended"));
  EXPECT_EQ(run({ev("p", Kind::kPlan)}).outcome, std::nullopt);
}

TEST(EvidenceCollector, DistinctAndCapped) {
  EvidenceCollector c;
  c.push("a");
  c.push("a");
  // The cap is 1,024 ids: "a" takes one place and id0 to id1022 the other 1,023, so id1023 to
  // id1099 are dropped.
  for (int i = 0; i < 1100; ++i) c.push("id" + std::to_string(i));
  ASSERT_EQ(c.ids().size(), 1024u);
  EXPECT_EQ(c.ids()[0], "a");
  EXPECT_EQ(c.ids()[1], "id0");
  EXPECT_EQ(c.ids().back(), "id1022");
}

TEST(TruncateText, CutsOnACharacterBoundaryAndAddsAnEllipsis) {
  // The limit of 8,192 bytes includes the ellipsis, whose three bytes leave 8,189 for text; at
  // exactly 8,192 nothing is cut.
  EXPECT_EQ(truncate_text(std::string(8192, 'x')), std::string(8192, 'x'));
  const auto ascii = truncate_text(std::string(9000, 'x'));
  EXPECT_EQ(ascii, std::string(8189, 'x') + "\xE2\x80\xA6");
  // "é" is two bytes; byte 8,189 falls inside one, so the cut backs off a byte.
  std::string wide = std::string(8188, 'x');
  for (int i = 0; i < 500; ++i) wide += "\xC3\xA9";
  const auto cut = truncate_text(wide);
  EXPECT_EQ(cut, std::string(8188, 'x') + "\xE2\x80\xA6");
  // 8,188 bytes of text and 3 of ellipsis make 8,191, one under the limit.
  EXPECT_LE(cut.size(), 8192u);
}

}  // namespace
}  // namespace dadid::daemon::extract
