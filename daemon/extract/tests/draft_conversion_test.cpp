// Accepted drafts as memory atoms and decisions.

#include <gtest/gtest.h>

#include "daemon/extract/ingest.hpp"

namespace dadid::daemon::extract {
namespace {

using Opt = std::optional<std::string>;

// Conventions, rationale and evidence are the same in each draft, so a test can tell if one of
// them leaks into a text it should not reach. The draft id and session id differ, which shows the
// record ids come from the session.
protocol::SessionMemoryDraft draft(Opt problem, Opt working, std::vector<std::string> failed, Opt outcome) {
  protocol::SessionMemoryDraft d;
  d.id = "draft_s1";
  d.session_id = "s1";
  d.problem = std::move(problem);
  d.working_approach = std::move(working);
  d.failed_approaches = std::move(failed);
  d.outcome = std::move(outcome);
  d.conventions = {"never in content"};
  d.rationale = "why";
  d.evidence_refs = {"ev_1", "art_2"};
  return d;
}

constexpr const char* kAt = "2026-04-01T00:00:00.000Z";

TEST(DraftConversion, EdgeTable) {
  // An empty string marks an expected refusal. The two markers are independent, since a draft may
  // give an atom but no decision. The confidence is compared just when a claim is expected, so
  // refused rows leave it at its default.
  struct Case {
    const char* name;
    protocol::SessionMemoryDraft d;
    std::string content;  // empty: the atom is refused
    std::string claim;    // empty: the decision is refused
    protocol::Confidence confidence = protocol::Confidence::kLow;
  };
  // The padded rows show that content keeps a field as written while the claim is trimmed: outcome
  // " O " gives "Outcome:  O ", with one space from the label and one from the value, but claim
  // "O". The last row pins down that a label alone is enough for an atom and not for a decision.
  const Case cases[] = {
      {"all parts", draft("P", std::nullopt, {"A", "B"}, "O"), "Problem: P\nFailed approaches: A; B\nOutcome: O", "P",
       protocol::Confidence::kMedium},
      {"only an outcome", draft(std::nullopt, std::nullopt, {}, " O "), "Outcome:  O ", "O"},
      {"a padded problem", draft("  P  ", std::nullopt, {}, std::nullopt), "Problem:   P  ", "P",
       protocol::Confidence::kMedium},
      {"a blank working approach is chosen and refused", draft("P", "   ", {}, "O"),
       "Problem: P\nWorking approach:    \nOutcome: O", ""},
      {"the working approach wins", draft("P", " W\n", {}, "O"), "Problem: P\nWorking approach:  W\n\nOutcome: O", "W",
       protocol::Confidence::kMedium},
      {"nothing at all", draft(std::nullopt, std::nullopt, {}, std::nullopt), "", ""},
      {"only failed approaches", draft(std::nullopt, std::nullopt, {"A"}, std::nullopt), "Failed approaches: A", ""},
      {"an empty problem still makes content", draft("", std::nullopt, {}, std::nullopt), "Problem: ", ""},
  };
  for (const auto& c : cases) {
    auto atom = draft_to_memory_atom(c.d, std::string("acme/app"), false, kAt);
    // The ASSERT forms leave the test at once, which keeps the next line from reading an error or
    // a value that isn't there. One such failure also means the later rows do not run, so the row
    // name is printed with it.
    if (c.content.empty()) {
      ASSERT_FALSE(atom.has_value()) << c.name;
      EXPECT_EQ(atom.error().display(),
                "policy rejected: draft draft_s1 synthesizes empty memory content; refusing to ingest a blank atom");
    } else {
      ASSERT_TRUE(atom.has_value()) << c.name;
      EXPECT_EQ(atom->content, c.content) << c.name;
    }
    auto decision = draft_to_decision(c.d, std::string("acme/app"), kAt);
    if (c.claim.empty()) {
      ASSERT_FALSE(decision.has_value()) << c.name;
      EXPECT_EQ(decision.error().display(),
                "policy rejected: draft draft_s1 has no claimable field; refusing to mint a blank decision");
    } else {
      ASSERT_TRUE(decision.has_value()) << c.name;
      EXPECT_EQ(decision->claim, c.claim) << c.name;
      EXPECT_EQ(decision->confidence, c.confidence) << c.name;
    }
  }
}

TEST(DraftConversion, AtomFields) {
  const auto d = draft("P", std::nullopt, {}, std::nullopt);
  // Calling value() on a refused draft throws, which fails the test here instead of letting the
  // checks below read a missing atom.
  const auto atom = draft_to_memory_atom(d, std::nullopt, true, kAt).value();
  EXPECT_EQ(atom.id, "mem_s1");
  EXPECT_EQ(atom.scope, protocol::MemoryScope::kPersonal);
  EXPECT_EQ(atom.source_repo, std::nullopt);
  EXPECT_EQ(atom.created_at, kAt);
  EXPECT_EQ(atom.tags, std::vector<std::string>{"session-memory"});
  EXPECT_EQ(atom.provenance, (protocol::MemoryProvenance{{"s1"}, std::string("import")}));
  // Conventions and rationale never reach the content.
  EXPECT_EQ(atom.content, "Problem: P");
  // The other origin, together with a padded repo, which the atom must carry over unchanged.
  const auto captured = draft_to_memory_atom(d, std::string(" acme "), false, kAt).value();
  EXPECT_EQ(captured.provenance->origin, "capture");
  EXPECT_EQ(captured.source_repo, " acme ");
  // Another draft of the same session maps to the same ids.
  auto other = draft(std::nullopt, "W", {}, std::nullopt);
  // The draft id changes but the session id stays s1, so ids built from the draft would show up as
  // a mismatch below.
  other.id = "draft_other";
  EXPECT_EQ(draft_to_memory_atom(other, std::nullopt, false, kAt)->id, "mem_s1");
  EXPECT_EQ(draft_to_decision(other, std::nullopt, kAt)->id, "dec_s1");
}

TEST(DraftConversion, DecisionFields) {
  const auto d = draft("P", std::nullopt, {}, std::nullopt);
  // The padded repo must come back with its spaces, since it is trimmed just to see whether it is
  // blank.
  const auto dec = draft_to_decision(d, std::string(" acme/app "), kAt).value();
  EXPECT_EQ(dec.id, "dec_s1");
  EXPECT_EQ(dec.reasoning, "why");
  EXPECT_EQ(dec.kind, protocol::DecisionKind::kOther);
  EXPECT_EQ(dec.entities, (std::vector<protocol::DecisionEntity>{{protocol::EntityKind::kRepo, " acme/app "}}));
  EXPECT_EQ(dec.status, protocol::DecisionStatus::kProposed);
  EXPECT_EQ(dec.scope, protocol::MemoryScope::kPersonal);
  EXPECT_EQ(dec.session_id, "s1");
  EXPECT_EQ(dec.provenance, std::vector<std::string>{"draft_s1"});
  EXPECT_EQ(dec.created_at, kAt);
  // A newly proposed decision carries no trace of being superseded or resolved.
  EXPECT_FALSE(dec.superseded_by || dec.supersede_reason || dec.resolution_reason || dec.resolved_at);
  // Whitespace and an absent repo have the same effect: the decision is still made, without an
  // entity.
  EXPECT_TRUE(draft_to_decision(d, std::string("  \t"), kAt)->entities.empty());
  EXPECT_TRUE(draft_to_decision(d, std::nullopt, kAt)->entities.empty());
  auto no_rationale = d;
  // A missing rationale has to stay absent in the decision and not turn into an empty string.
  no_rationale.rationale.reset();
  EXPECT_EQ(draft_to_decision(no_rationale, std::nullopt, kAt)->reasoning, std::nullopt);
}

}  // namespace
}  // namespace dadid::daemon::extract
