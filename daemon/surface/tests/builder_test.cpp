/*
 * Feeds hand-built dogfood statuses and guidance records to the envelope builders and compares two
 * of the results as exact JSON, so a renamed key, a changed order or a missing null shows up as a
 * plain string difference. The helper hands each test its own copy of the status to alter, and the
 * generation time is passed in, so no expected text depends on the clock. The two pinned envelopes
 * also go through SurfaceEnvelopeResponse::validate, which ties what the builders produce to the
 * limits an answer must keep.
 */
#include "daemon/surface/builder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "daemon/surface/safe_text.hpp"

namespace dadid::daemon::surface {
namespace {

// Comes back unchanged as provenance.generatedAt, so it must have the millisecond form ending in Z
// that validation accepts.
constexpr const char* kAt = "2024-05-01T09:30:00.125Z";

dogfood::PersonalDogfoodStatus status() {
  dogfood::PersonalDogfoodStatus s;
  s.label = "app";
  s.scope_kind = ScopeKind::kLocalWorktree;
  s.confidence = protocol::Confidence::kHigh;
  s.next_action = dogfood::DogfoodNextAction::kRunCodexSpecReview;
  s.next_action_label = "Run Codex spec review";
  s.reason = "The design document exists, but no current Codex review is captured for this project.";
  s.session_refs = {"s2", "s1"};
  // Ten refs counted down from e9 to e0 are more than a list of eight can take. The descending
  // order also shows that the input order is kept: a sorted result would start at e0.
  for (int i = 9; i >= 0; --i) s.event_refs.push_back(fmt::format("e{}", i));
  return s;
}

TEST(DogfoodEnvelope, FieldsAndRefs) {
  const auto e = build_dogfood_envelope(3, status(), kAt);
  // Sessions come first, then events up to eight in all: 2 sessions leave room for 6 events, so e9
  // to e4 stay and e3 to e0 are dropped.
  const std::vector<std::string> refs = {"session:s2", "session:s1", "event:e9", "event:e8",
                                         "event:e7",   "event:e6",   "event:e5", "event:e4"};
  EXPECT_EQ(status_refs(status()), refs);
  EXPECT_EQ(json::write(e),
            R"({"id":"surface-dogfood-3","kind":"dogfood_next_action",)"
            R"("project":{"label":"app","scopeKind":"local_worktree"},"title":"Run Codex spec review",)"
            R"("summary":"The design document exists, but no current Codex review is captured for this project.",)"
            R"("confidence":"high","stage":{"current":"run_codex_spec_review","steps":["write_spec",)"
            R"("run_claude_spec_review","run_codex_spec_review","incorporate_spec_findings",)"
            R"("run_claude_junior_spec_review","run_codex_junior_spec_review","move_to_writing_plans"]},)"
            R"("evidence":[{"label":"Why this action","kind":"session",)"
            R"("summary":"The design document exists, but no current Codex review is captured for this project.","refs":[)"
            R"("session:s2","session:s1","event:e9","event:e8","event:e7","event:e6","event:e5","event:e4"]}],)"
            R"("recommendedActions":[{"id":"copy_agent_step","label":"Copy next agent step","style":"primary",)"
            R"("enabled":true,"disabledReason":null}],"nextAgentSteps":[{"text":"Run Codex spec review","refs":[)"
            R"("session:s2","session:s1","event:e9","event:e8","event:e7","event:e6","event:e5","event:e4"]}],)"
            R"("recentContext":[],"provenance":{"generatedAt":"2024-05-01T09:30:00.125Z","decisionRefs":[]}})");
  EXPECT_TRUE(SurfaceEnvelopeResponse::validate({{e}}));

  // Sessions take at most four places; events fill the rest.
  auto many = status();
  // Of six sessions, e and f are dropped. Index 3 is then the last session and index 4 the first
  // of four events.
  many.session_refs = {"a", "b", "c", "d", "e", "f"};
  const auto got = status_refs(many);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[3], "session:d");
  EXPECT_EQ(got[4], "event:e9");
  many.event_refs.clear();
  // The session limit holds even when no event needs the space: six sessions still give four refs,
  // not six.
  EXPECT_EQ(status_refs(many).size(), 4u);
}

TEST(DogfoodEnvelope, ShownTextsPassTheSanitizer) {
  auto s = status();
  s.label = "/Users/me/app";  // a label is a path component, but a repository label may be anything
  const auto e = build_dogfood_envelope(0, s, kAt);
  // Only the offending text is replaced; the title of the same envelope is kept.
  EXPECT_EQ(e.project.label, kWithheldMarker);
  EXPECT_EQ(e.title, "Run Codex spec review");
  const auto all = envelopes_from_dogfood({status(), s}, kAt);
  ASSERT_EQ(all.size(), 2u);
  // The number in the id is the status's position in the input, so the second one gets 1.
  EXPECT_EQ(all[1].id, "surface-dogfood-1");
  EXPECT_EQ(all[1].project.label, kWithheldMarker);
}

TEST(GuidanceEnvelope, FieldsRefsAndSanitizedTexts) {
  protocol::Guidance g;
  g.id = "g1";
  g.event_id = "ev1";
  // Differs from kAt on purpose: the expected generatedAt is the builder's argument, not the time
  // of the guidance.
  g.created_at = "2026-03-01T10:00:00.000Z";
  g.dedupe_key = "k";
  g.candidate.rule_id = "rule.one";
  g.candidate.confidence = protocol::Confidence::kMedium;
  g.candidate.title = "Tests missing";
  g.candidate.reason = "A commit touched code without tests.";
  // The absolute path makes the sanitizer withhold this text, which is shown as the evidence
  // summary. The title, reason and action around it still appear.
  g.candidate.suggestion = "see /home/me/project/file.cpp";
  g.candidate.action = "Add a test";
  const auto e = envelope_from_guidance(g, kAt);
  EXPECT_EQ(json::write(e),
            R"({"id":"surface-guidance-g1","kind":"guidance",)"
            R"("project":{"label":"Local guidance","scopeKind":"session_fallback"},"title":"Tests missing",)"
            R"("summary":"A commit touched code without tests.","confidence":"medium",)"
            R"("stage":{"current":"detected","steps":["detected","reviewed","resolved"]},)"
            R"x("evidence":[{"label":"Guidance","kind":"event","summary":"(content withheld by surface sanitizer)",)x"
            R"("refs":["guidance:g1","event:ev1","rule:rule.one"]}],)"
            R"("recommendedActions":[{"id":"review_guidance","label":"Add a test","style":"primary",)"
            R"("enabled":true,"disabledReason":null}],"nextAgentSteps":[{"text":"Add a test",)"
            R"("refs":["guidance:g1","event:ev1","rule:rule.one"]}],"recentContext":[],)"
            R"("provenance":{"generatedAt":"2024-05-01T09:30:00.125Z","decisionRefs":["rule:rule.one"]}})");
  EXPECT_TRUE(SurfaceEnvelopeResponse::validate({{e}}));
  // The action's text is cut to the short cap in both places it shows.
  g.candidate.action.clear();
  while (g.candidate.action.size() < 300) g.candidate.action += "add a test ";
  // Each pass of the loop adds 11 bytes, so it stops at 308, above the 256-byte cap. The text is
  // ASCII, so the cut falls at exactly 256.
  const auto cut = envelope_from_guidance(g, kAt);
  EXPECT_EQ(cut.recommended_actions[0].label.size(), 256u);
  EXPECT_EQ(cut.next_agent_steps[0].text, cut.recommended_actions[0].label);
}

}  // namespace
}  // namespace dadid::daemon::surface
