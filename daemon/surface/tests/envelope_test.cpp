/*
 * Pins the limits, the ref grammar and the JSON form of surface envelopes. Tests start from one
 * envelope that passes every check and break it in a chosen place, so the expected message can
 * name the exact path and value at fault. Validation stops at the first violation, which makes the
 * order of the checks part of what is tested. The refs-only check is run on its own and then
 * compared with the check of a whole answer, whose messages must differ only by the envelope
 * prefix.
 */
#include "daemon/surface/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "dadid_json/codec.hpp"

namespace dadid::daemon::surface {
namespace {

// An envelope that passes every check, with one of each list item.
DadidSurfaceEnvelope valid_envelope() {
  // Confidence is left at its default, which the JSON test below expects to be written as "low".
  DadidSurfaceEnvelope e;
  e.id = "surface-x";
  e.kind = SurfaceEnvelopeKind::kGuidance;
  e.project = {"Local", ScopeKind::kSessionFallback};
  e.title = "Title";
  e.summary = "Summary";
  // The current stage must be one of the steps, so edits that replace the steps have to keep "a"
  // unless the mismatch is what they test.
  e.stage = {"a", {"a", "b"}};
  e.evidence = {{"Card", EvidenceCardKind::kEvent, "why", {"session:abc"}}};
  // An enabled action may go without a disabled reason; the same item with enabled set to false
  // would fail.
  e.recommended_actions = {{"copy_agent_step", "Copy", SurfaceActionStyle::kPrimary, true, std::nullopt}};
  e.next_agent_steps = {{"do it", {"event:e1"}}};
  e.recent_context = {{ContextAgent::kCodex, "ctx", "sum", "2024-01-02T03:04:05.678Z", {"rule:r1"}}};
  e.provenance = {"2024-05-01T09:30:00.125Z", {"rule:r1"}};
  return e;
}

// Turns the result into an optional message, where none means the answer passed. One comparison
// then covers both outcomes and prints the actual message on a mismatch.
std::optional<std::string> check(const SurfaceEnvelopeResponse& r) {
  auto v = SurfaceEnvelopeResponse::validate(r);
  if (v) return std::nullopt;
  return v.error();
}

TEST(EnvelopeValidation, FirstViolationWithItsMessage) {
  using Edit = std::function<void(DadidSurfaceEnvelope&)>;
  // Each character takes two bytes in UTF-8, so 200 of them make 400 bytes. The title would fit a
  // limit of 256 characters but breaks one of 256 bytes.
  const std::string two_byte_title = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\u00e9";
    return s;
  }();
  // The message is written without its "envelopes[1]: " prefix, which the loop below adds.
  struct Case {
    const char* what;
    Edit edit;
    std::optional<std::string> message;  // none: passes
  };
  // Limits are tried on both sides where the edge matters: a title of 256 bytes passes and 257
  // fails. Some edits avoid setting off an earlier check: nine steps of "a" still contain the
  // current stage, so only their count is wrong. A ref's size is checked before its grammar:
  // "rule:" plus 124 characters is 129 bytes and reports the size, although its id is also over
  // 100. "event:" plus 101 is only 107 bytes, so it gets as far as the grammar message.
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"title of 256 bytes", [](auto& e) { e.title = std::string(256, 't'); }, std::nullopt},
      {"title of 257 bytes", [](auto& e) { e.title = std::string(257, 't'); },
       "title: 257 bytes exceeds MAX_SHORT (256)"},
      {"sizes are bytes", [&](auto& e) { e.title = two_byte_title; }, "title: 400 bytes exceeds MAX_SHORT (256)"},
      {"id is checked before title",
       [](auto& e) {
         // Both fields are too long, and only the id is reported, since checking ends at the first
         // violation.
         e.id = std::string(300, 'i');
         e.title = std::string(300, 't');
       },
       "id: 300 bytes exceeds MAX_SHORT (256)"},
      {"summary", [](auto& e) { e.summary = std::string(1025, 's'); }, "summary: 1025 bytes exceeds MAX_SUMMARY (1024)"},
      {"project label", [](auto& e) { e.project.label = std::string(257, 'p'); },
       "project.label: 257 bytes exceeds MAX_SHORT (256)"},
      {"empty steps fail even for an empty current",
       [](auto& e) { e.stage = {"", {}}; }, R"(stage.current "" is not in stage.steps)"},
      {"current not among the steps", [](auto& e) { e.stage.current = "c\n"; },
       R"(stage.current "c\n" is not in stage.steps)"},
      {"too many steps", [](auto& e) { e.stage.steps.assign(9, "a"); },
       "stage.steps: 9 items exceeds MAX_STAGE_STEPS (8)"},
      {"long step", [](auto& e) { e.stage.steps[1] = std::string(65, 'b'); },
       "stage.steps[1]: 65 bytes exceeds MAX_STEP_ITEM (64)"},
      {"too many cards", [](auto& e) { e.evidence.assign(9, e.evidence[0]); },
       "evidence: 9 cards exceeds MAX_EVIDENCE (8)"},
      {"card label", [](auto& e) { e.evidence[0].label = std::string(257, 'l'); },
       "evidence[0].label: 257 bytes exceeds MAX_SHORT (256)"},
      {"too many card refs", [](auto& e) { e.evidence[0].refs.assign(9, "session:a"); },
       "evidence[0].refs: 9 items exceeds MAX_REFS_PER (8)"},
      {"ref id may hold colons", [](auto& e) { e.evidence[0].refs = {"event:a:b"}; }, std::nullopt},
      {"kind is lower case", [](auto& e) { e.evidence[0].refs = {"session:x", "Session:abc"}; },
       R"(evidence[0].refs[1]: ref "Session:abc" does not match the ref grammar)"},
      {"empty id", [](auto& e) { e.evidence[0].refs = {"session:"}; },
       R"(evidence[0].refs[0]: ref "session:" does not match the ref grammar)"},
      {"unknown kind", [](auto& e) { e.evidence[0].refs = {"sessions:abc"}; },
       R"(evidence[0].refs[0]: ref "sessions:abc" does not match the ref grammar)"},
      {"no colon", [](auto& e) { e.evidence[0].refs = {"abc"}; },
       R"(evidence[0].refs[0]: ref "abc" does not match the ref grammar)"},
      {"id outside the set", [](auto& e) { e.evidence[0].refs = {"event:a/b"}; },
       R"(evidence[0].refs[0]: ref "event:a/b" does not match the ref grammar)"},
      {"id of 100", [](auto& e) { e.evidence[0].refs = {"event:" + std::string(100, 'x')}; }, std::nullopt},
      {"id of 101 under 128 bytes", [](auto& e) { e.evidence[0].refs = {"event:" + std::string(101, 'x')}; },
       "evidence[0].refs[0]: ref \"event:" + std::string(101, 'x') + "\" does not match the ref grammar"},
      {"ref over 128 bytes", [](auto& e) { e.evidence[0].refs = {"rule:" + std::string(124, 'x')}; },
       "evidence[0].refs[0]: ref \"rule:" + std::string(124, 'x') + "\" is 129 bytes, exceeds MAX_REF (128)"},
      {"disabled without reason", [](auto& e) { e.recommended_actions[0].enabled = false; },
       "recommended_actions[0]: disabled action must carry disabled_reason"},
      {"disabled with reason",
       [](auto& e) {
         // The counterpart of the case without a reason: a disabled action passes once it says
         // why. The length limit on the reason applies to enabled actions too, as the next case
         // shows.
         e.recommended_actions[0].enabled = false;
         e.recommended_actions[0].disabled_reason = "later";
       },
       std::nullopt},
      {"long reason on an enabled action",
       [](auto& e) { e.recommended_actions[0].disabled_reason = std::string(1025, 'r'); },
       "recommended_actions[0].disabled_reason: 1025 bytes exceeds MAX_SUMMARY (1024)"},
      {"upper-case action id", [](auto& e) { e.recommended_actions[0].id = "Copy"; },
       R"(recommended_actions[0].id "Copy" does not match ^[a-z0-9_-]{1,64}$)"},
      {"action id of 65", [](auto& e) { e.recommended_actions[0].id = std::string(65, 'a'); },
       "recommended_actions[0].id \"" + std::string(65, 'a') + "\" does not match ^[a-z0-9_-]{1,64}$"},
      {"too many actions", [](auto& e) { e.recommended_actions.assign(5, e.recommended_actions[0]); },
       "recommended_actions: 5 items exceeds MAX_ACTIONS (4)"},
      {"too many agent steps", [](auto& e) { e.next_agent_steps.assign(7, e.next_agent_steps[0]); },
       "next_agent_steps: 7 items exceeds MAX_AGENT_STEPS (6)"},
      {"agent step ref", [](auto& e) { e.next_agent_steps[0].refs = {"x:y"}; },
       R"(next_agent_steps[0].refs[0]: ref "x:y" does not match the ref grammar)"},
      {"too many context items", [](auto& e) { e.recent_context.assign(11, e.recent_context[0]); },
       "recent_context: 11 items exceeds MAX_CONTEXT (10)"},
      {"observedAt without millis", [](auto& e) { e.recent_context[0].observed_at = "2024-01-02T03:04:05Z"; },
       R"(recent_context[0].observed_at "2024-01-02T03:04:05Z" is not a valid RFC 3339 millis timestamp)"},
      {"only the shape is checked", [](auto& e) { e.recent_context[0].observed_at = "2024-13-45T99:99:99.999Z"; },
       std::nullopt},
      {"generatedAt", [](auto& e) { e.provenance.generated_at = "2024-05-01 09:30:00.125Z"; },
       R"(provenance.generated_at "2024-05-01 09:30:00.125Z" is not a valid RFC 3339 millis timestamp)"},
      {"too many decision refs", [](auto& e) { e.provenance.decision_refs.assign(9, "rule:r"); },
       "provenance.decision_refs: 9 items exceeds MAX_DECISION_REFS (8)"},
      {"decision ref", [](auto& e) { e.provenance.decision_refs = {"rule:r", "rule r"}; },
       R"(provenance.decision_refs[1]: ref "rule r" does not match the ref grammar)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first envelope stays valid and only the second is edited. The index 1 in the message
    // then proves that validation goes on past a good envelope and counts positions from zero.
    SurfaceEnvelopeResponse r{{valid_envelope(), valid_envelope()}};
    // The answer is built anew for each case, so no edit carries over into the next.
    c.edit(r.envelopes[1]);
    const auto got = check(r);
    if (c.message) {
      EXPECT_EQ(got, "envelopes[1]: " + *c.message);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(EnvelopeValidation, EnvelopeCountComesFirst) {
  SurfaceEnvelopeResponse r;
  r.envelopes.assign(20, valid_envelope());
  EXPECT_EQ(check(r), std::nullopt);
  auto broken = valid_envelope();
  broken.title = std::string(300, 't');
  // Each of the 21 envelopes also has a title that is too long. The message about the count shows
  // that it is tested before any envelope is looked into.
  r.envelopes.assign(21, broken);
  EXPECT_EQ(check(r), "envelopes: 21 items exceeds MAX_ENVELOPES (20)");
  // An answer without envelopes is valid; there is an upper limit but no lower one.
  EXPECT_EQ(check(SurfaceEnvelopeResponse{}), std::nullopt);
}

// The refs alone, wherever they sit, named by the whole-answer paths; other
// violations are not this check's.
TEST(EnvelopeValidation, RefsOfOneEnvelope) {
  using Edit = std::function<void(DadidSurfaceEnvelope&)>;
  // One case for each place that holds refs: evidence cards, agent steps, context items and
  // provenance. The long title is expected to pass here, though it would fail the check of a whole
  // answer. The size case counts the kind as well: "rule:" plus 130 characters is 135 bytes.
  const std::pair<Edit, std::optional<std::string>> cases[] = {
      {[](auto&) {}, std::nullopt},
      {[](auto& e) { e.title = std::string(300, 't'); }, std::nullopt},
      {[](auto& e) { e.evidence[0].refs.push_back("session:bad id"); },
       "evidence[0].refs[1]: ref \"session:bad id\" does not match the ref grammar"},
      {[](auto& e) { e.next_agent_steps[0].refs[0] = "Event:e1"; },
       "next_agent_steps[0].refs[0]: ref \"Event:e1\" does not match the ref grammar"},
      {[](auto& e) { e.recent_context[0].refs[0] = "rule:" + std::string(130, 'r'); },
       "recent_context[0].refs[0]: ref \"rule:" + std::string(130, 'r') + "\" is 135 bytes, exceeds MAX_REF (128)"},
      {[](auto& e) { e.provenance.decision_refs[0] = "rule:a/b"; },
       "provenance.decision_refs[0]: ref \"rule:a/b\" does not match the ref grammar"},
  };
  for (const auto& [edit, message] : cases) {
    auto e = valid_envelope();
    edit(e);
    const auto got = validate_envelope_refs(e);
    // The result holds an error only on failure, so it is turned into an optional message here, in
    // the same form as the table.
    EXPECT_EQ(got ? std::nullopt : std::optional<std::string>(got.error()), message);
    // Whatever breaks a ref also fails the whole answer, at the same path.
    if (message) {
      // A case with no message is skipped because it may still fail the whole answer, as the long
      // title does.
      EXPECT_EQ(check(SurfaceEnvelopeResponse{{e}}), "envelopes[0]: " + *message);
    }
  }
}

TEST(EnvelopeJson, DeclaredKeyOrderWithANullDisabledReason) {
  // Compared as text rather than parsed, because key order and the presence of a null are what is
  // pinned. An absent disabled reason is written as null, not left out, and member names such as
  // recommended_actions become camel case in the output.
  EXPECT_EQ(json::write(SurfaceEnvelopeResponse{{valid_envelope()}}),
            R"({"envelopes":[{"id":"surface-x","kind":"guidance",)"
            R"("project":{"label":"Local","scopeKind":"session_fallback"},"title":"Title","summary":"Summary",)"
            R"("confidence":"low","stage":{"current":"a","steps":["a","b"]},)"
            R"("evidence":[{"label":"Card","kind":"event","summary":"why","refs":["session:abc"]}],)"
            R"("recommendedActions":[{"id":"copy_agent_step","label":"Copy","style":"primary","enabled":true,)"
            R"("disabledReason":null}],"nextAgentSteps":[{"text":"do it","refs":["event:e1"]}],)"
            R"("recentContext":[{"agent":"codex","label":"ctx","summary":"sum",)"
            R"("observedAt":"2024-01-02T03:04:05.678Z","refs":["rule:r1"]}],)"
            R"("provenance":{"generatedAt":"2024-05-01T09:30:00.125Z","decisionRefs":["rule:r1"]}}]})");
}

}  // namespace
}  // namespace dadid::daemon::surface
