/*
 * Checks reading, writing and validation of rule candidates. Reading only decodes: it refuses
 * missing fields, unknown variants and wrong numbers, but accepts a candidate whose contents break
 * the rules. validate() applies those rules separately, in a fixed order, and returns the first
 * failure as an error with its values. Most tests start from one valid candidate text and change a
 * single thing, so the expected message can be traced to that change.
 */
#include "dadid_protocol/rule_candidate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Must stay above kCandidate, whose initializer copies it. Within one source file such globals are
// initialized in order of definition, so swapping them would read a string not yet constructed.
const std::string kRule =
    R"({"id":"rule.test_debugging.retry-flaky","category":"test_debugging","title":"Retry flaky","description":"d",)"
    R"("when":"w","then":"t","version":1})";
// Keys stand in the writer's order without extra spaces, because RoundTrip compares this text byte
// for byte. ReadRefusals also searches it for exact fragments, so a change here can break those
// replacements.
const std::string kCandidate =
    R"({"id":"rulecand.test_debugging.retry-flaky","proposed":)" + kRule +
    R"(,"evidence":[{"kind":"file","path":"src/a.rs","lineStart":3},{"kind":"memory","memoryId":"m1"}],)"
    R"("provenance":{"source":"miner","modelId":"m","modelVersion":"2"},"confidence":"high","status":"proposed",)"
    R"("createdAt":"2026-01-01T00:00:00Z"})";

// Parses anew on each call, so a test may edit its candidate without affecting another.
RuleCandidate valid() {
  auto c = read_rule_candidate(kCandidate);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// Leaves both line numbers unset, so these cases exercise the path alone.
EvidenceRef file(std::string path) { return EvidenceRef{EvidenceRef::File{std::move(path), std::nullopt, std::nullopt}}; }
EvidenceRef url(std::string u) { return EvidenceRef{EvidenceRef::Url{std::move(u)}}; }

// Turns a validation result into one comparable string: "ok", or the full message including the
// offending value.
std::string outcome(const RuleCandidateValidation& v) { return v ? "ok" : v.error().message(); }

TEST(RuleCandidate, RoundTrip) {
  const auto c = valid();
  EXPECT_EQ(c.confidence, Confidence::kHigh);
  EXPECT_EQ(c.status, RuleCandidateStatus::kProposed);
  EXPECT_EQ(c.provenance.model_id, "m");
  // Equal text shows that no field was lost, reordered or reformatted between reading and writing.
  EXPECT_EQ(write_rule_candidate(c), kCandidate);
  EXPECT_EQ(write_rule_candidates({c, c}), "[" + kCandidate + "," + kCandidate + "]");

  RuleCandidate bare = c;
  bare.evidence.clear();
  // Without model id and version the provenance keeps only source, while the cleared evidence list
  // is still written as [].
  bare.provenance = RuleProvenance{"import", std::nullopt, std::nullopt};
  bare.status = RuleCandidateStatus::kRejected;
  const std::string text = write_rule_candidate(bare);
  EXPECT_NE(text.find(R"("evidence":[],"provenance":{"source":"import"},"confidence":"high","status":"rejected")"),
            std::string::npos);
  EXPECT_EQ(read_rule_candidate(text), bare);
  // Evidence is optional for validation, although its key must be present when reading.
  EXPECT_TRUE(bare.validate());

  // Spaces around the array are accepted, whereas other text after the value is refused, as the "
  // x" case in ReadRefusals shows.
  auto list = read_rule_candidates(" [" + kCandidate + "," + text + "] ");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(read_rule_candidates("[]")->empty());
}

TEST(RuleCandidate, ReadRefusals) {
  // Goes through a generic value, so the remaining keys come out sorted. That does no harm,
  // because the reader finds fields by name and not by position.
  auto drop = [](std::string key) {
    auto v = nlohmann::json::parse(kCandidate);
    v.erase(key);
    return json::write_value(v);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Each replacement count is the length of the old fragment, such as 18 for {"source":"miner",.
  // If a fragment no longer occurs in kCandidate, find gives npos and replace throws
  // std::out_of_range. The status case searches for "proposed"," with the comma, which skips the
  // key "proposed": earlier in the text, and then replaces only the 10 characters of the value.
  const std::vector<Case> cases = {
      {"{}", "missing field `id`"},
      {drop("proposed"), "missing field `proposed`"},
      {drop("evidence"), "missing field `evidence`"},
      {drop("provenance"), "missing field `provenance`"},
      {drop("confidence"), "missing field `confidence`"},
      {drop("status"), "missing field `status`"},
      {drop("createdAt"), "missing field `createdAt`"},
      {std::string(kCandidate).replace(kCandidate.find(R"({"source":"miner",)"), 18, "{"), "missing field `source`"},
      {std::string(kCandidate).replace(kCandidate.find("\"proposed\",\""), 10, "\"pending\""),
       "unknown variant `pending`, expected one of `proposed`, `approved`, `rejected`"},
      {std::string(kCandidate).replace(kCandidate.find("\"high\""), 6, "\"High\""),
       "unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {std::string(kCandidate).replace(kCandidate.find(R"("version":1)"), 11, R"("version":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {std::string(kCandidate).replace(kCandidate.find(R"("kind":"memory")"), 15, R"("kind":"Memory")"),
       "unknown variant `Memory`, expected one of `file`, `memory`, `audit`, `sessionEvent`, `sessionArtifact`, "
       "`url`, `ruleCandidateSource`"},
      {kCandidate + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_rule_candidate(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // One bad candidate fails the whole export.
  auto list = read_rule_candidates("[" + kCandidate + "," + drop("status") + "]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "missing field `status`");
}

// Needs exactly one dot with a non-empty part on each side. The first part takes lower-case
// letters, digits and underscore, the second the same but with a hyphen in place of the
// underscore. So "a_1.2-b" passes while "a-b.c" and "a.b_c" fail, and "_.-" passes because no
// letter is required.
TEST(RuleCandidateValidation, TwoSegmentSlug) {
  for (const char* ok : {"a.b", "test_debugging.retry-flaky", "a_1.2-b", "_.-", "0.9"}) {
    EXPECT_TRUE(matches_two_segment_slug(ok)) << ok;
  }
  for (const char* bad : {"", "a", ".", "a.", ".b", "a.b.c", "a-b.c", "a.b_c", "A.b", "a.B", "a b.c", "\xc3\xa9.b"}) {
    EXPECT_FALSE(matches_two_segment_slug(bad)) << bad;
  }
}

// Cases with two faults fix the order of the checks: candidate id before proposed id, category
// before title, title before then, and text fields before evidence. Changing that order changes
// which message a caller gets. The pairs at 64 and 65, 256 and 257, and 4096 and 4097 show that
// the caps are inclusive.
TEST(RuleCandidateValidation, IdsCategoryAndFieldCaps) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*edit)(RuleCandidate&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](RuleCandidate&) {}, "ok"},
      {"short", [](RuleCandidate& c) { c.id = "rulecand"; }, "invalid candidate id: rulecand"},
      {"empty slug", [](RuleCandidate& c) { c.id = "rulecand."; }, "invalid candidate id: rulecand."},
      {"one segment", [](RuleCandidate& c) { c.id = "rulecand.a"; }, "invalid candidate id: rulecand.a"},
      {"three segments", [](RuleCandidate& c) { c.id = "rulecand.a.b.c"; }, "invalid candidate id: rulecand.a.b.c"},
      {"dash first", [](RuleCandidate& c) { c.id = "rulecand.a-b.c"; }, "invalid candidate id: rulecand.a-b.c"},
      {"underscore second", [](RuleCandidate& c) { c.id = "rulecand.a.b_c"; }, "invalid candidate id: rulecand.a.b_c"},
      {"empty first", [](RuleCandidate& c) { c.id = "rulecand..b"; }, "invalid candidate id: rulecand..b"},
      {"empty second", [](RuleCandidate& c) { c.id = "rulecand.a."; }, "invalid candidate id: rulecand.a."},
      {"capital prefix", [](RuleCandidate& c) { c.id = "Rulecand.a.b"; }, "invalid candidate id: Rulecand.a.b"},
      {"capital slug", [](RuleCandidate& c) { c.id = "rulecand.A.b"; }, "invalid candidate id: rulecand.A.b"},
      {"empty id", [](RuleCandidate& c) { c.id = ""; }, "invalid candidate id: "},
      {"both ids bad",
       [](RuleCandidate& c) {
         c.id = "x";
         c.proposed.id = "y";
       },
       "invalid candidate id: x"},
      {"rule prefix", [](RuleCandidate& c) { c.proposed.id = "rulecand.a.b"; }, "invalid proposed rule id: rulecand.a.b"},
      {"rule short", [](RuleCandidate& c) { c.proposed.id = "rule"; }, "invalid proposed rule id: rule"},
      {"rule ok", [](RuleCandidate& c) { c.proposed.id = "rule.a.b"; }, "ok"},
      {"category 64", [](RuleCandidate& c) { c.proposed.category = std::string(64, 'c'); }, "ok"},
      {"category 65", [](RuleCandidate& c) { c.proposed.category = std::string(65, 'c'); },
       "invalid category: " + std::string(65, 'c')},
      {"category empty", [](RuleCandidate& c) { c.proposed.category = ""; }, "invalid category: "},
      {"category dash", [](RuleCandidate& c) { c.proposed.category = "a-b"; }, "invalid category: a-b"},
      {"category upper", [](RuleCandidate& c) { c.proposed.category = "Ab"; }, "invalid category: Ab"},
      {"title 256", [](RuleCandidate& c) { c.proposed.title = std::string(256, 't'); }, "ok"},
      {"title 257", [](RuleCandidate& c) { c.proposed.title = std::string(257, 't'); },
       "field title too long: 257 bytes (max 256)"},
      {"title 200 two-byte chars",
       [](RuleCandidate& c) {
         // Caps count bytes, not characters: 200 letters of two bytes each make 400, over the 256
         // allowed.
         c.proposed.title.clear();
         for (int i = 0; i < 200; ++i) c.proposed.title += "\xc3\xa9";
       },
       "field title too long: 400 bytes (max 256)"},
      {"description", [](RuleCandidate& c) { c.proposed.description = std::string(4097, 'd'); },
       "field description too long: 4097 bytes (max 4096)"},
      {"description 4096", [](RuleCandidate& c) { c.proposed.description = std::string(4096, 'd'); }, "ok"},
      {"when", [](RuleCandidate& c) { c.proposed.when = std::string(513, 'w'); }, "field when too long: 513 bytes (max 512)"},
      {"then", [](RuleCandidate& c) { c.proposed.then = std::string(513, 'x'); }, "field then too long: 513 bytes (max 512)"},
      {"title before then",
       [](RuleCandidate& c) {
         // Both fields are over their caps, 600 against 512 and 300 against 256, and only the
         // title is reported.
         c.proposed.then = std::string(600, 'x');
         c.proposed.title = std::string(300, 't');
       },
       "field title too long: 300 bytes (max 256)"},
      {"category before title",
       [](RuleCandidate& c) {
         c.proposed.title = std::string(300, 't');
         c.proposed.category = "Bad";
       },
       "invalid category: Bad"},
      {"fields before evidence",
       [](RuleCandidate& c) {
         // 70 references exceed the limit of 64 as well, yet the error names when, because
         // evidence is checked last.
         c.evidence.assign(70, EvidenceRef{EvidenceRef::Memory{""}});
         c.proposed.when = std::string(513, 'w');
       },
       "field when too long: 513 bytes (max 512)"},
      {"unchecked fields",
       [](RuleCandidate& c) {
         // validate() looks at none of these: neither the version, the time format, the
         // provenance, the status nor the confidence.
         c.proposed.version = 4294967295u;
         c.created_at = "not a time";
         c.provenance = RuleProvenance{"", std::nullopt, std::nullopt};
         c.status = RuleCandidateStatus::kApproved;
         c.confidence = Confidence::kLow;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    RuleCandidate cand = valid();
    c.edit(cand);
    // The snapshot catches a validate() that trims or otherwise alters the candidate while
    // checking it.
    const RuleCandidate before = cand;
    EXPECT_EQ(outcome(cand.validate()), c.expected) << c.name;
    EXPECT_EQ(cand, before) << c.name;
    // Reading never validates: an invalid candidate still round-trips.
    EXPECT_EQ(read_rule_candidate(write_rule_candidate(cand)), cand) << c.name;
  }
  // The category rule can also be called alone and gives the same message as within validate(). It
  // allows no dot, unlike a slug.
  EXPECT_EQ(outcome(validate_category("a_1")), "ok");
  EXPECT_EQ(outcome(validate_category("a.b")), "invalid category: a.b");
}

// The number of references is checked before any of them is looked at, then the first failing
// entry decides: the http url is reported, not the absolute path after it. Within an entry length
// comes first, so a 1025-byte ftp url is called too long and not non-https. The https prefix is
// matched with case, and nothing needs to follow it.
TEST(RuleCandidateValidation, Evidence) {
  const EvidenceRef memory{EvidenceRef::Memory{""}};
  const EvidenceRef audit{EvidenceRef::Audit{""}};
  struct Case {
    std::string name;
    std::vector<EvidenceRef> evidence;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, "ok"},
      {"64 refs", std::vector<EvidenceRef>(64, memory), "ok"},
      {"65 refs", std::vector<EvidenceRef>(65, memory), "too many evidence refs: 65 (max 64)"},
      {"65 refs with a bad first", [] {
         // Built by a lambda called on the spot, since one differing entry among 65 has no short
         // literal form.
         std::vector<EvidenceRef> v(65, EvidenceRef{EvidenceRef::Memory{"m"}});
         v[0] = EvidenceRef{EvidenceRef::SessionEvent{"e"}};
         return v;
       }(),
       "too many evidence refs: 65 (max 64)"},
      {"empty memory and audit ids", {memory, audit}, "ok"},
      {"url then file", {url("http://x"), file("/etc/x")}, "url evidence must be https: http://x"},
      {"bare https", {url("https://")}, "ok"},
      {"upper https", {url("HTTPS://x")}, "url evidence must be https: HTTPS://x"},
      {"url 1024", {url("https://" + std::string(1016, 'u'))}, "ok"},
      {"url 1025 not https", {url("ftp://" + std::string(1019, 'u'))}, "field evidence.url too long: 1025 bytes (max 1024)"},
      {"path 1025", {file(std::string(1025, 'p'))}, "field evidence.path too long: 1025 bytes (max 1024)"},
      {"path 1025 absolute", {file("/" + std::string(1024, 'p'))}, "field evidence.path too long: 1025 bytes (max 1024)"},
      {"path 1024", {file(std::string(1024, 'p'))}, "ok"},
      {"session event", {memory, EvidenceRef{EvidenceRef::SessionEvent{"e"}}},
       "governance-only evidence kind not allowed in candidate: sessionEvent"},
      {"session artifact", {EvidenceRef{EvidenceRef::SessionArtifact{"a"}}},
       "governance-only evidence kind not allowed in candidate: sessionArtifact"},
      {"candidate source", {EvidenceRef{EvidenceRef::RuleCandidateSource{"c", "h"}}},
       "governance-only evidence kind not allowed in candidate: ruleCandidateSource"},
  };
  for (const auto& c : cases) {
    // Runs the same list alone and inside a candidate that is otherwise valid, so both entry
    // points must agree on message and order.
    EXPECT_EQ(outcome(RuleCandidate::validate_evidence(c.evidence)), c.expected) << c.name;
    RuleCandidate cand = valid();
    cand.evidence = c.evidence;
    EXPECT_EQ(outcome(cand.validate()), c.expected) << c.name;
  }

  // A path fails when it starts with a slash or backslash, starts with a letter, colon and
  // separator, or has ".." as a complete segment. Backslash separates segments too, so a\..\b
  // fails on every platform.
  const std::vector<std::string> unsafe = {"docs/../x", "a\\..\\b", "..", "/etc/x", "\\x", "C:\\x", "c:/x", "",
                                           "a/..", "../a", "x:/y/z"};
  for (const auto& p : unsafe) {
    EXPECT_EQ(outcome(validate_evidence_ref(file(p))), "unsafe file evidence path: " + p) << p;
  }
  // Near misses that pass: "docs/..x" and "..." only contain dots, and "a:b" has no separator
  // after the colon. The last entry passes its length, because building it from the literal alone
  // would stop at the zero byte and leave just "a".
  const std::vector<std::string> safe = {"docs/..x", "...", "./a", "a//b", "a\\b", "~/x", "a b", "a:b", ".",
                                         std::string("a\0b", 3)};
  for (const auto& p : safe) {
    EXPECT_EQ(outcome(validate_evidence_ref(file(p))), "ok") << p;
  }
}

TEST(RuleCandidateValidation, ErrorsCarryTheirValues) {
  // For this kind value holds the field's name, not its contents, and the two numbers are kept
  // apart from the message text.
  const auto e = RuleCandidateValidationError::field_too_long("evidence.url", 2000, 1024);
  EXPECT_EQ(e.kind, RuleCandidateValidationError::Kind::kFieldTooLong);
  EXPECT_EQ(e.value, "evidence.url");
  EXPECT_EQ(e.length, 2000u);
  EXPECT_EQ(e.max, 1024u);
  // The capital letters make this id of 5009 bytes fail the slug rule, and the error must carry it
  // in full.
  const std::string long_id = "rulecand." + std::string(5000, 'A');
  RuleCandidate c = valid();
  c.id = long_id;
  ASSERT_FALSE(c.validate());
  EXPECT_EQ(c.validate().error().value, long_id);  // carried whole, never shortened
  // The caller passes only the count; the maximum of 64 is added by the error itself.
  EXPECT_EQ(RuleCandidateValidationError::too_many_evidence_refs(99).message(), "too many evidence refs: 99 (max 64)");
  // value holds the kind's JSON spelling, as used in the "kind" key of evidence, not the
  // enumerator's name.
  EXPECT_EQ(RuleCandidateValidationError::governance_only_evidence_kind(EvidenceRef::Kind::kSessionEvent).value,
            "sessionEvent");
}

}  // namespace
