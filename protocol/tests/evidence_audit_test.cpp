/*
 * Checks two linked formats: evidence references, which are objects told apart by their kind
 * member, and audit records, which carry a list of them. A record has two outputs that must not be
 * mixed up. The stored text follows declaration order, leaves out absent optionals and includes
 * recordHash; the canonical payload sorts its keys, writes absent optionals as null and omits
 * recordHash. The tests read text, compare both outputs as exact strings, and hash the canonical
 * bytes with SHA-256 to hold them fixed.
 */
#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/evidence.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Yields "ok" on success so that a case which is wrongly accepted fails with a readable
// difference.
std::string message_of(const std::expected<EvidenceRef, json::DecodeError>& r) {
  return r ? std::string("ok") : r.error().message;
}

TEST(EvidenceRef, KindMayComeAnywhereAndIsWrittenFirst) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The kind may follow the members it governs, so the reader cannot settle the variant until it
  // has seen it. Members foreign to that variant are skipped, as path is for memory. Line numbers
  // go up to 4294967295, the largest u32, and are not compared with each other: start 9 with end 1
  // passes. In array form the kind comes first and the remaining fields follow in order, with
  // trailing optional ones left off.
  const Case cases[] = {
      {R"({"path":"a.rs","kind":"file","lineEnd":2})", R"({"kind":"file","path":"a.rs","lineEnd":2})"},
      {R"({"kind":"file","path":"","lineStart":null,"lineEnd":4294967295})", R"({"kind":"file","path":"","lineEnd":4294967295})"},
      {R"({"kind":"file","path":"p","lineStart":9,"lineEnd":1})", R"({"kind":"file","path":"p","lineStart":9,"lineEnd":1})"},
      {R"({"kind":"memory","memoryId":"","path":"x","extra":{"deep":[1]}})", R"({"kind":"memory","memoryId":""})"},
      {R"({"kind":"audit","auditId":"a"})", R"({"kind":"audit","auditId":"a"})"},
      {R"({"eventId":"e","kind":"sessionEvent"})", R"({"kind":"sessionEvent","eventId":"e"})"},
      {R"({"kind":"sessionArtifact","artifactId":"x"})", R"({"kind":"sessionArtifact","artifactId":"x"})"},
      {R"({"kind":"url","url":"https://example.com/"})", R"({"kind":"url","url":"https://example.com/"})"},
      {R"({"sourceHash":"h","candidateId":"c","kind":"ruleCandidateSource"})",
       R"({"kind":"ruleCandidateSource","candidateId":"c","sourceHash":"h"})"},
      {R"(["file","a",1])", R"({"kind":"file","path":"a","lineStart":1})"},
      {R"(["memory","m"])", R"({"kind":"memory","memoryId":"m"})"},
  };
  for (const auto& c : cases) {
    auto r = read_evidence_ref(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(write_evidence_ref(*r), c.out);
  }
  // The generic value sorts its keys, so lineStart comes before path here, whereas the direct
  // writer above keeps path first.
  EXPECT_EQ(json::write_value(to_value(read_evidence_ref(R"({"kind":"file","path":"p","lineStart":1})").value())),
            R"({"kind":"file","lineStart":1,"path":"p"})");
}

TEST(EvidenceRef, Refusals) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Kinds match by exact spelling, so File and session_event both fail. 4294967296 is one past the
  // u32 range and is reported as a bad value, while 1.5 and "1" are reported as bad types. The
  // array with just "memory" gives length 0 because the kind is taken off before the fields are
  // counted.
  const Case cases[] = {
      {R"("file")", "invalid type: string \"file\", expected an evidence reference object"},
      {R"(null)", "invalid type: null, expected an evidence reference object"},
      {R"({"path":"a"})", "missing field `kind`"},
      {R"({"kind":"File","path":"a"})",
       "unknown variant `File`, expected one of `file`, `memory`, `audit`, `sessionEvent`, `sessionArtifact`, `url`, "
       "`ruleCandidateSource`"},
      {R"({"kind":"session_event","eventId":"a"})",
       "unknown variant `session_event`, expected one of `file`, `memory`, `audit`, `sessionEvent`, "
       "`sessionArtifact`, `url`, `ruleCandidateSource`"},
      {R"({"kind":"file","kind":"file","path":"a"})", "duplicate field `kind`"},
      {R"({"kind":"file","path":"a","path":"b"})", "duplicate field `path`"},
      {R"({"kind":{"file":null},"path":"a"})", "invalid type: map, expected a string"},
      {R"({"kind":"file"})", "missing field `path`"},
      {R"({"kind":"file","path":null})", "invalid type: null, expected a string"},
      {R"({"kind":"file","path":"a","lineStart":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"file","path":"a","lineStart":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"file","path":"a","lineStart":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"file","path":"a","lineStart":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"kind":"ruleCandidateSource","candidateId":"c"})", "missing field `sourceHash`"},
      {R"(["memory"])", "invalid length 0, expected struct Memory with 1 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read_evidence_ref(c.in)), c.error) << c.in;
}

TEST(EvidenceRef, Lists) {
  auto empty = read_evidence_refs("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(write_evidence_refs({}), "[]");
  // One bad element fails the whole list; the valid url before it is not returned as a partial
  // result.
  auto bad = read_evidence_refs(R"([{"kind":"url","url":"u"},{"kind":"nope"}])");
  EXPECT_FALSE(bad);
}

// Used in both the stored record and the expected payload below, so the two cannot drift apart.
// Changing it also changes the expected SHA-256 digest.
const std::string kHash = "0f3a9c21" + std::string("aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55aa55");

TEST(AuditRecord, ReadsStrictlyAndWritesInTableOrder) {
  // Holds just the required members. An empty evidence list and an empty recordHash are still
  // written, while absent optionals leave no key behind.
  const std::string minimal =
      R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[],"recordHash":""})";
  auto r = read_audit_record(minimal);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(write_audit_record(*r), minimal);

  // Members arrive in reverse order with three optionals set to null. Writing restores declaration
  // order, drops the nulls, and moves kind to the front inside the evidence entry as well.
  auto shuffled = read_audit_record(
      R"({"recordHash":"h","detail":null,"evidence":[{"memoryId":"m","kind":"memory"}],"prevRecordHash":null,)"
      R"("targetId":null,"workspaceId":"w","action":"decision_kept_private","actor":"x","occurredAt":"t","id":"a"})");
  ASSERT_TRUE(shuffled) << shuffled.error().text();
  EXPECT_EQ(write_audit_record(*shuffled),
            R"({"id":"a","occurredAt":"t","actor":"x","action":"decision_kept_private","workspaceId":"w",)"
            R"("evidence":[{"kind":"memory","memoryId":"m"}],"recordHash":"h"})");

  struct Case {
    std::string text;
    std::string error;
  };
  // Records are read more strictly than evidence references: an unknown member is refused instead
  // of skipped, and the array form is not accepted. An error inside an evidence entry comes
  // through with its own message, as the unknown kind x shows.
  const std::vector<Case> cases = {
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[],"recordHash":"","note":1})",
       "unknown field `note`, expected one of `id`, `occurredAt`, `actor`, `action`, `targetId`, `workspaceId`, "
       "`evidence`, `detail`, `prevRecordHash`, `recordHash`"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","recordHash":""})", "missing field `evidence`"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[],"recordHash":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[]})", "missing field `recordHash`"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"RulePromoted","evidence":[],"recordHash":""})",
       "unknown variant `RulePromoted`, expected one of `guidance_issued`, `feedback_recorded`, `rule_promoted`, "
       "`rule_rejected`, `memory_written`, `policy_applied`, `draft_accepted`, `draft_corrected`, `draft_rejected`, "
       "`memory_share_decision`, `session_deleted`, `memory_deleted`, `merge_guard_evaluated`, "
       "`merge_guard_bypassed`, `merge_guard_mode_changed`, `decision_merged`, `decision_rejected`, "
       "`decision_superseded`, `decision_edited`, `decision_promoted`, `decision_kept_private`"},
      {R"({"id":"a","occurredAt":"t","actor":5,"action":"rule_promoted","evidence":[],"recordHash":""})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[],"recordHash":""})",
       "duplicate field `id`"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":[{"kind":"x"}],"recordHash":""})",
       "unknown variant `x`, expected one of `file`, `memory`, `audit`, `sessionEvent`, `sessionArtifact`, `url`, "
       "`ruleCandidateSource`"},
      {R"(["a","t","x","rule_promoted",null,null,[],null,null,""])", "invalid type: sequence, expected struct AuditRecord"},
      {R"({"id":"a","occurredAt":"t","actor":"x","action":"rule_promoted","evidence":{},"recordHash":""})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto e = read_audit_record(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message, c.error) << c.text;
  }
  // The two names serve different ends. The reader takes the wire name and refuses the display
  // name, as the RulePromoted case above shows.
  EXPECT_EQ(display_name(AuditAction::kRulePromoted), "RulePromoted");
  EXPECT_EQ(json::to_wire(AuditAction::kMergeGuardModeChanged), "merge_guard_mode_changed");
}

TEST(AuditRecord, CanonicalPayloadHasFixedBytesAndHash) {
  // Written to differ from canonical form wherever it can: detail keys are out of order, path
  // precedes kind, one escape uses an uppercase hex digit, and workspaceId is absent.
  const std::string stored =
      R"({"id":"aud_1","occurredAt":"2026-01-02T03:04:05.678Z","actor":"user:desktop","action":"decision_superseded",)"
      R"("targetId":"dec-1","evidence":[{"path":"src/a.rs","lineStart":3,"kind":"file"},{"kind":"memory","memoryId":"m1"}],)"
      R"("detail":{"b":1,"a":{"d":[1.5,2.0,1e-7,1e2,18446744073709551615,-3],"c":"tab\there\u0001\u001F\"q\\"}},)"
      R"("prevRecordHash":")" +
      kHash + R"(","recordHash":"x"})";
  auto rec = read_audit_record(stored);
  ASSERT_TRUE(rec) << rec.error().text();
  const std::string bytes = json::write_value(canonical_payload(*rec));
  const std::string expected =
      R"({"action":"decision_superseded","actor":"user:desktop","detail":{"a":{"c":"tab\there\u0001\u001f\"q\\",)"
      R"("d":[1.5,2.0,1e-7,100.0,18446744073709551615,-3]},"b":1},"evidence":[{"kind":"file","lineStart":3,)"
      R"("path":"src/a.rs"},{"kind":"memory","memoryId":"m1"}],"id":"aud_1","occurredAt":"2026-01-02T03:04:05.678Z",)"
      R"("prevRecordHash":")" +
      kHash + R"(","targetId":"dec-1","workspaceId":null})";
  // Compared before hashing, because a differing string shows what changed and a differing digest
  // does not.
  EXPECT_EQ(bytes, expected);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Two digits per byte with zero padding; without it a byte such as 0x0a would give one digit and
  // shorten the text.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  // Computed outside this code: printf '%s' '<expected>' | sha256sum
  EXPECT_EQ(hex, "fed963644d400544234359d2475d341200235544ce7deba71de216d726579af8");

  // The stored text written back keeps declaration order and the detail's value.
  auto again = read_audit_record(write_audit_record(*rec));
  ASSERT_TRUE(again);
  // Storing and reading a record again must leave its canonical bytes unchanged, or a hash
  // computed earlier would no longer match.
  EXPECT_EQ(*again, *rec);
  EXPECT_EQ(json::write_value(canonical_payload(*again)), expected);
}

TEST(AuditRecord, CanonicalPayloadAlwaysHasNineKeys) {
  // Optionals stay unset to show the contrast: the payload writes four of them as null, while the
  // stored text leaves them out. The recordHash value appears in the stored text and not in the
  // payload.
  AuditRecord r;
  r.id = "a";
  r.occurred_at = "t";
  r.actor = "x";
  r.action = AuditAction::kGuidanceIssued;
  r.record_hash = "ignored";
  EXPECT_EQ(json::write_value(canonical_payload(r)),
            R"({"action":"guidance_issued","actor":"x","detail":null,"evidence":[],"id":"a","occurredAt":"t",)"
            R"("prevRecordHash":null,"targetId":null,"workspaceId":null})");
  EXPECT_EQ(write_audit_record(r), R"({"id":"a","occurredAt":"t","actor":"x","action":"guidance_issued","evidence":[],"recordHash":"ignored"})");
}

}  // namespace
