/*
 * Follows a fixture transcript from its text to decisions and drafts. Parsing yields entries,
 * entry_to_decision turns each into a redacted decision with a deterministic id, and
 * validate_decision_caps checks sizes as a separate step. Drafting goes back to the entry's source
 * excerpt, finds the quotes by line and links the result to the decision's id. Expected hashes are
 * written out as literals, so a change to the hashed parts, their order or the redaction shows up
 * as a failed comparison.
 */
#include "dadid_capture/draft.hpp"
#include "dadid_capture/extract.hpp"
#include "dadid_capture/ids.hpp"
#include "dadid_capture/transcript.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dadid::capture {
namespace {

using protocol::Confidence;
using protocol::DecisionKind;
using protocol::MemoryScope;

// Leaves out "scope", so this entry relies on the workspace default, and that default still enters
// the pinned id below.
constexpr char kEntryA[] =
    R"({"claim":"Use SQLite for the ledger.","reasoning":"One file, no server.","kind":"architecture",)"
    R"("confidence":"high","sessionId":"s1"})";
// Has no reasoning and no session id, the optional fields an entry may omit.
constexpr char kEntryB[] = R"({"claim":"Squash on merge","kind":"process","confidence":"low","scope":"personal"})";

TEST(TranscriptParse, ObjectAndLineFormsGiveTheSameEntries) {
  const std::string object = std::string(R"({"entries":[)") + kEntryA + "," + kEntryB + "]}";
  const auto whole = transcript::parse(object);
  ASSERT_EQ(whole.entries.size(), 2u);
  EXPECT_EQ(whole.text, object);
  EXPECT_EQ(whole.entries[0].claim, "Use SQLite for the ledger.");
  EXPECT_EQ(whole.entries[0].scope, MemoryScope::kWorkspace);  // default
  EXPECT_EQ(whole.entries[1].scope, MemoryScope::kPersonal);

  // The text as a whole is not one object, so each line is tried alone. Indentation, a CRLF break,
  // an empty line, broken JSON and trailing blanks must leave the same two entries.
  const std::string lines = std::string("  ") + kEntryA + "\r\n\n{broken\n" + kEntryB + "  \n";
  const auto parsed = transcript::parse(lines);
  EXPECT_EQ(parsed.entries, whole.entries);
  // In the line form the kept text is rebuilt from the trimmed lines that decoded, joined by "\n"
  // with no final break; the object form keeps its input unchanged.
  EXPECT_EQ(parsed.text, std::string(kEntryA) + "\n" + kEntryB);
}

TEST(TranscriptParse, EntryForms) {
  // Positional form, unknown keys ignored, a missing confidence refused.
  auto parsed = transcript::parse(
      R"(["Cache builds","because CI is slow","convention","medium","workspace",null,"we cache"])"
      "\n"
      R"({"claim":"x","kind":"other","confidence":"low","extra":{"deep":[1,2]}})"
      "\n"
      R"({"claim":"y","kind":"other"})");
  // Three lines give two entries. The array stops after seven of its ten values and the rest read
  // as absent, but a missing confidence drops the third line even though the struct member has a
  // default.
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].claim, "Cache builds");
  EXPECT_EQ(parsed.entries[0].kind, DecisionKind::kConvention);
  EXPECT_EQ(parsed.entries[0].decided_quote, "we cache");
  EXPECT_EQ(parsed.entries[1].claim, "x");
  EXPECT_TRUE(transcript::parse("").entries.empty());
  EXPECT_TRUE(transcript::parse("\xFF\xFE not json").entries.empty());
  // A repeated key refuses the entry.
  EXPECT_TRUE(transcript::parse(R"({"claim":"a","claim":"b","kind":"other","confidence":"low"})").entries.empty());
}

TEST(ContentHash12, Vectors) {
  // A single part has no neighbour and so no separator, which makes this the start of the standard
  // SHA-256 test vector for "abc".
  EXPECT_EQ(content_hash12({"abc"}), "ba7816bf8f01");
  // Hashes the three bytes "a", 0x1F, "b"; the separator keeps {"a", "b"} from hashing like
  // {"ab"}.
  EXPECT_EQ(content_hash12({"a", "b"}), "f04cdced9736");
}

TEST(EntryToDecision, IdIsPinned) {
  const auto entry = transcript::parse(kEntryA).entries.at(0);
  const auto d = entry_to_decision(entry, "2026-01-02T03:04:05.678Z");
  // python3: hashlib.sha256("\x1f".join([claim, reasoning, "architecture",
  //   "high", "workspace", "s1"]).encode()).hexdigest()[:12]
  EXPECT_EQ(d.id, "dec_use-sqlite-for-the-ledger_4de663960cb3");
  EXPECT_EQ(d.claim, "Use SQLite for the ledger.");
  EXPECT_EQ(d.reasoning, "One file, no server.");
  EXPECT_EQ(d.kind, DecisionKind::kArchitecture);
  EXPECT_EQ(d.confidence, Confidence::kHigh);
  EXPECT_EQ(d.scope, MemoryScope::kWorkspace);
  // An extracted decision starts as proposed, with the resolution and supersession fields below
  // unset.
  EXPECT_EQ(d.status, protocol::DecisionStatus::kProposed);
  EXPECT_EQ(d.session_id, "s1");
  EXPECT_EQ(d.created_at, "2026-01-02T03:04:05.678Z");
  EXPECT_TRUE(d.entities.empty());
  EXPECT_TRUE(d.provenance.empty());
  EXPECT_FALSE(d.superseded_by || d.supersede_reason || d.resolution_reason || d.resolved_at);

  // The time, the quotes and the source are not part of the id; every one of
  // the six parts is.
  auto other = entry;
  other.decided_quote = "Use SQLite";
  other.source = "we said Use SQLite";
  EXPECT_EQ(entry_to_decision(other, "later").id, d.id);
  // `other` still carries the quotes that left the id unchanged, so the scope is the one thing
  // that can alter it here.
  other.scope = MemoryScope::kPersonal;
  EXPECT_NE(entry_to_decision(other, "later").id, d.id);
  // Starts again from the original so that the session id is the sole difference: "" is hashed in
  // place of "s1".
  other = entry;
  other.session_id.reset();
  EXPECT_NE(entry_to_decision(other, "later").id, d.id);
}

TEST(EntryToDecision, RedactsBeforeHashing) {
  const auto entry =
      transcript::parse(R"({"claim":"Mail ops@example.com before merging.","kind":"process","confidence":"low",)"
                        R"("scope":"personal"})")
          .entries.at(0);
  const auto d = entry_to_decision(entry, "t");
  EXPECT_EQ(d.claim, "Mail <redacted> before merging.");
  EXPECT_FALSE(d.reasoning.has_value());
  // Both halves of the id come from the redacted claim. The slug reads
  // "mail-redacted-before-merging", so the address does not reach the id in readable form.
  EXPECT_EQ(d.id, "dec_mail-redacted-before-merging_dab720ec7062");
}

TEST(EntryToDecision, PunctuationOnlyClaimGivesAnEmptySlug) {
  const auto entry = transcript::parse(R"({"claim":"?!...","kind":"other","confidence":"low"})").entries.at(0);
  const auto id = entry_to_decision(entry, "t").id;
  // An empty slug leaves its two underscores side by side: "dec_", nothing, then "_", which is 5
  // characters before the 12 of the hash.
  EXPECT_EQ(id.substr(0, 5), "dec__");
  EXPECT_EQ(id.size(), 5u + 12u);
  const auto q = transcript::parse(R"({"claim":"...Why not Rust?","kind":"other","confidence":"low"})").entries.at(0);
  // Punctuation at either end adds no dash: "dec_" is 4 characters, "why-not-rust" 12 and the
  // closing underscore 1, which gives 17.
  EXPECT_EQ(entry_to_decision(q, "t").id.substr(0, 17), "dec_why-not-rust_");
}

TEST(ValidateDecisionCaps, FirstOverCapDecisionIsNamed) {
  FixtureEntry ok;
  ok.claim = "fine";
  FixtureEntry big;
  // 9000 letters plus " b" make 9002 bytes, over the 8192-byte claim cap.
  big.claim = std::string(9000, 'a') + " b";
  // Extraction accepts the oversized claim; the cap is enforced by the separate check, so code
  // that stores decisions has to run that check first.
  const auto extracted =
      FixtureDecisionExtractor().extract(ParsedTranscript{{ok, big}, ""}, "2026-01-01T00:00:00.000Z").value();
  ASSERT_EQ(extracted.size(), 2u);
  EXPECT_EQ(extracted[1].id.size(), 4u + 48u + 1u + 12u);  // the slug is cut at 48 bytes
  const auto r = validate_decision_caps(extracted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CaptureError::Kind::Validation);
  EXPECT_EQ(r.error().display(), "validation error: fixture decision '" + extracted[1].id +
                                     "' rejected: decision claim exceeds 8192-byte cap: 9002 bytes");
  // The same first decision passes alone, which shows that the failure came from the second.
  EXPECT_TRUE(validate_decision_caps({extracted[0]}).has_value());
}

// ---------------------------------------------------------------- drafts

TEST(Locate, Cases) {
  // The second line is already redacted, as a source excerpt is before quotes are looked up in it.
  // The last two lines are equal on purpose.
  const std::vector<std::string_view> lines = {"first line", "we chose <redacted> here", "use sqlite", "use sqlite"};
  EXPECT_FALSE(locate(std::nullopt, lines));
  EXPECT_FALSE(locate(std::string("  \t "), lines));
  EXPECT_FALSE(locate(std::string("use sqlite"), {}));
  EXPECT_FALSE(locate(std::string("USE SQLITE"), lines));  // exact bytes
  const auto q = locate(std::string("  use sqlite \n"), lines);
  ASSERT_TRUE(q);
  // The returned text is the trimmed quote, not the whole line and not the quote as given.
  EXPECT_EQ(q->text, "use sqlite");
  EXPECT_EQ(q->line, 3u);  // the first line holding it
  // The quote is redacted the same way as the source, so a secret still matches.
  const auto secret = locate(std::string("chose ops@example.com"), lines);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text, "chose <redacted>");
  EXPECT_EQ(secret->line, 2u);
  const std::string long_line(700, 'x');
  EXPECT_TRUE(locate(std::string(600, 'x'), {long_line}));
  // The limit of 600 is inclusive. One more character is refused although the 700-character line
  // contains it.
  EXPECT_FALSE(locate(std::string(601, 'x'), {long_line}));
}

FixtureEntry drafted_entry() {
  FixtureEntry e;
  e.claim = "Use SQLite";
  e.kind = DecisionKind::kArchitecture;
  e.confidence = Confidence::kHigh;
  e.session_id = "s9";
  // Four lines with mixed breaks: the CRLF after the first must count as one break, or the
  // expected line numbers 2, 3 and 4 would shift. The quotes copy the excerpt's spelling because
  // matching is by exact bytes, so "use sqlite" is found where the claim's "Use SQLite" would not
  // be.
  e.source = "We looked at options.\r\nPostgres is too heavy.\nLet's use sqlite.\nIt must run offline.";
  e.decided_quote = "use sqlite";
  e.rejected_quote = "Postgres is too heavy";
  e.constraint_quote = "must run offline";
  return e;
}

TEST(DraftRecords, LocatesQuotesByLine) {
  const auto entry = drafted_entry();
  const auto decision = entry_to_decision(entry, "t0");
  const auto draft = draft_records(entry, decision, std::string("acme/app"), "2026-02-03T04:05:06.789Z");
  ASSERT_TRUE(draft);
  // The draft id is built from the decision id, so the same decision leads to the same draft id
  // whatever the drafting time.
  EXPECT_EQ(draft->id, "drf_" + decision.id);
  EXPECT_EQ(draft->decision_id, decision.id);
  EXPECT_EQ(draft->session_id, "s9");
  EXPECT_EQ(draft->repo, "acme/app");
  EXPECT_EQ(draft->kind, DecisionKind::kArchitecture);
  EXPECT_EQ(draft->decided, (protocol::DecisionDraftQuote{"use sqlite", 3}));
  EXPECT_EQ(draft->rejected, (protocol::DecisionDraftQuote{"Postgres is too heavy", 2}));
  EXPECT_EQ(draft->constraint, (protocol::DecisionDraftQuote{"must run offline", 4}));
  EXPECT_EQ(draft->status, protocol::DecisionDraftStatus::kPending);
  EXPECT_EQ(draft->drafted_at, "2026-02-03T04:05:06.789Z");
  EXPECT_EQ(draft->surfaced_count, 0u);
  EXPECT_FALSE(draft->resolved_at || draft->last_surfaced_at);
}

TEST(DraftRecords, WhenThereIsNoDraft) {
  const auto base = drafted_entry();
  // One decision serves every case below. Each case resets `e` from `base`, so a single field
  // differs at a time.
  const auto decision = entry_to_decision(base, "t0");
  auto e = base;
  e.source.reset();
  EXPECT_FALSE(draft_records(e, decision, std::nullopt, "t"));
  e = base;
  e.decided_quote = "not in the source";  // the rejected quote is found, but that is not enough
  EXPECT_FALSE(draft_records(e, decision, std::nullopt, "t"));
  e = base;
  e.decided_quote.reset();
  EXPECT_FALSE(draft_records(e, decision, std::nullopt, "t"));
  e = base;
  // Unlike the decided quote, a rejected quote that cannot be found empties its own field and the
  // draft survives.
  e.rejected_quote = "never said";
  const auto d = draft_records(e, decision, std::nullopt, "t");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->rejected);
  EXPECT_FALSE(d->repo);
}

TEST(DraftFromTranscript, PairsByPositionUpToTheShorterList) {
  const auto entry = drafted_entry();
  // JSON escapes the line breaks inside the source, so the entry stays on one line and two copies
  // joined by "\n" parse as two entries.
  std::string line = json::write(entry);
  const std::string transcript = line + "\n" + line;
  const auto decision = entry_to_decision(entry, "t0");
  // The result has the length of the shorter list: 2 entries and 1 decision give 1 draft, 2 and 2
  // give 2, 1 and 3 give 1, and none gives none. Repeating a decision does not merge its drafts.
  EXPECT_EQ(draft_from_transcript(transcript, {decision}, std::nullopt, "t").size(), 1u);
  EXPECT_EQ(draft_from_transcript(transcript, {decision, decision}, std::nullopt, "t").size(), 2u);
  EXPECT_EQ(draft_from_transcript(line, {decision, decision, decision}, std::nullopt, "t").size(), 1u);
  EXPECT_TRUE(draft_from_transcript("", {decision}, std::nullopt, "t").empty());
}

}  // namespace
}  // namespace dadid::capture
