/*
 * Checks reading and writing of decisions, from full round trips to the wording and order of
 * refusals. Small builders assemble JSON text with lists and strings of a chosen size, which then
 * goes through the text, value or body reader. Reading works in two stages that the tests tell
 * apart: types, enum names and list limits are judged while the input is decoded, and the limits
 * on the decision's own strings are applied afterwards in a fixed order. A row with two faults
 * therefore has one defined answer.
 */
#include "dadid_protocol/decision.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

using dadid::protocol_testing::jq;

// Reduces a result to "ok" or the bare message, so that position and path, which depend on the way
// of reading, stay out of the table.
std::string outcome(const std::expected<Decision, json::DecodeError>& r) {
  return r ? std::string("ok") : r.error().message;
}

// The seven required keys, with `extra` members (raw JSON) appended.
std::string decision_with(const std::string& extra = {}, const std::string& id = "dec_1",
                          const std::string& claim = "use sqlite") {
  // Id and claim are quoted by jq and may hold any length, while extra is pasted in unchanged
  // after the required keys. A repeated key in extra therefore becomes a duplicate.
  std::string s = "{\"id\":" + jq(id) + ",\"claim\":" + jq(claim) +
                  R"(,"kind":"architecture","confidence":"high","status":"proposed","scope":"personal",)"
                  R"("createdAt":"2026-01-02T03:04:05Z")";
  // Without this test an empty extra would leave a comma before the closing brace and break every
  // basic row.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// The result is n times the byte length of unit, not n bytes: a three-byte unit repeated 200 times
// is 600 bytes long.
std::string rep(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// A JSON array of `n` entities named `name`.
std::string entities(std::size_t n, const std::string& name = "m") {
  std::string s = "[";
  // The separator goes before each element but the first, so n = 0 gives "[]" and no list ends in
  // a comma.
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"kind":"module","name":)" + jq(name) + "}";
  return s + "]";
}

// Builds the same list shape as entities, but with plain strings, for use as provenance.
std::string ids(std::size_t n, const std::string& id = "p") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + jq(id);
  return s + "]";
}

// Uses every field once, in the order the writer emits them, so that writing must give back the
// identical text. The value form holds the same data under sorted keys.
TEST(Decision, FullRecordRoundTripsInDeclarationOrderAndValueFormIsSorted) {
  const std::string text =
      R"({"id":"dec_a","claim":"c","reasoning":"r","kind":"security","entities":[{"kind":"tool","name":"git"}],)"
      R"("confidence":"low","status":"superseded","scope":"workspace","sessionId":"s1","provenance":["drf_1"],)"
      R"("createdAt":"t0","supersededBy":"dec_b","supersedeReason":"sr","resolutionReason":"rr","resolvedAt":"t1"})";
  auto d = read_decision(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->kind, DecisionKind::kSecurity);
  EXPECT_EQ(d->confidence, Confidence::kLow);
  EXPECT_EQ(d->status, DecisionStatus::kSuperseded);
  EXPECT_EQ(d->scope, MemoryScope::kWorkspace);
  // The outer parentheses protect the braces from the macro, which would otherwise split at the
  // comma between kind and name.
  EXPECT_EQ(d->entities, (std::vector<DecisionEntity>{{EntityKind::kTool, "git"}}));
  EXPECT_EQ(write_decision(*d), text);
  EXPECT_EQ(json::write_value(to_value(*d)),
            R"({"claim":"c","confidence":"low","createdAt":"t0","entities":[{"kind":"tool","name":"git"}],)"
            R"("id":"dec_a","kind":"security","provenance":["drf_1"],"reasoning":"r","resolutionReason":"rr",)"
            R"("resolvedAt":"t1","scope":"workspace","sessionId":"s1","status":"superseded","supersedeReason":"sr",)"
            R"("supersededBy":"dec_b"})");
  // Converts two copies and reads back the second, so the list form is checked beyond its first
  // element.
  auto list = to_value(std::vector<Decision>{*d, *d});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
  // Reading the value form gives the same decision back.
  auto again = read_decision_value(list[1]);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *d);
}

TEST(Decision, EmptyListsAndNullOptionalsAreLeftOut) {
  // Empty lists, a null optional and an unknown key leave no trace: the output below is the seven
  // required keys alone. A null is accepted for reasoning but refused for entities, as a row of
  // the next test shows.
  auto d = read_decision(decision_with(R"("entities":[],"provenance":[],"reasoning":null,"helmSignal":{"a":[1,{}]})"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->entities.empty());
  EXPECT_TRUE(d->provenance.empty());
  EXPECT_FALSE(d->reasoning);
  EXPECT_EQ(write_decision(*d),
            R"({"id":"dec_1","claim":"use sqlite","kind":"architecture","confidence":"high","status":"proposed",)"
            R"("scope":"personal","createdAt":"2026-01-02T03:04:05Z"})");
}

// Each limit is inclusive. The first row puts several strings and both lists exactly at their
// limits and must pass, and other rows go one byte or one entry over.
TEST(Decision, CapsAndRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The byte count and the character count differ for this text: 200 of them are within 512
  // characters but come to 600 bytes, and the id is refused.
  const std::string three_byte = "\xe2\x82\xac";  // €
  // The row with a bad 1025th entity cuts the closing bracket off a list of 1024 and adds one more
  // entry by hand. In the wrong-type row the overlong supersededBy stands first in the text, yet
  // the later integer is reported, because string limits wait until decoding is done. Missing
  // fields are named in declared order, so an input lacking several, id among them, reports id.
  // Empty ids and claims and odd timestamps are accepted.
  const std::vector<Case> cases = {
      {"everything at its cap",
       decision_with("\"entities\":" + entities(1024, std::string(512, 'n')) + ",\"provenance\":" +
                         ids(1024, std::string(512, 'p')) + ",\"sessionId\":" + jq(std::string(512, 's')) +
                         ",\"supersededBy\":" + jq(std::string(512, 'b')) + ",\"reasoning\":" +
                         jq(std::string(8192, 'r')),
                     std::string(512, 'i'), std::string(8192, 'c')),
       "ok"},
      {"1025 entities", decision_with("\"entities\":" + entities(1025)), "entities exceeds 1024-entry cap"},
      {"entity name 513", decision_with("\"entities\":" + entities(1, std::string(513, 'n'))),
       "entity name exceeds 512-byte cap: 513 bytes"},
      {"1025 provenance", decision_with("\"provenance\":" + ids(1025)), "provenance exceeds 1024-entry cap"},
      {"provenance entry 513", decision_with("\"provenance\":" + ids(2, std::string(513, 'p'))),
       "provenance entry exceeds 512-byte cap: 513 bytes"},
      {"claim 8193", decision_with({}, "d", std::string(8193, 'c')), "decision claim exceeds 8192-byte cap: 8193 bytes"},
      {"claim 9000", decision_with({}, "d", std::string(9000, 'c')), "decision claim exceeds 8192-byte cap: 9000 bytes"},
      {"id of 200 three-byte characters", decision_with({}, rep(three_byte, 200)),
       "decision id exceeds 512-byte cap: 600 bytes"},
      {"id 512 two-byte characters", decision_with({}, rep("\xc3\xa9", 256)), "ok"},
      {"reasoning 8193", decision_with("\"reasoning\":" + jq(std::string(8193, 'r'))),
       "decision reasoning exceeds 8192-byte cap: 8193 bytes"},
      {"resolutionReason 8193", decision_with("\"resolutionReason\":" + jq(std::string(8193, 'r'))),
       "decision resolutionReason exceeds 8192-byte cap: 8193 bytes"},
      {"supersededBy 513", decision_with("\"supersededBy\":" + jq(std::string(513, 'b'))),
       "decision supersededBy exceeds 512-byte cap: 513 bytes"},
      {"sessionId 513", decision_with("\"sessionId\":" + jq(std::string(513, 's'))),
       "decision sessionId exceeds 512-byte cap: 513 bytes"},
      // Caps in their fixed order: id before claim, supersedeReason before sessionId.
      {"id and claim over", decision_with({}, std::string(513, 'i'), std::string(8193, 'c')),
       "decision id exceeds 512-byte cap: 513 bytes"},
      {"sessionId and supersedeReason over",
       decision_with("\"sessionId\":" + jq(std::string(513, 's')) + ",\"supersedeReason\":" +
                     jq(std::string(8193, 'x'))),
       "decision supersedeReason exceeds 8192-byte cap: 8193 bytes"},
      // A list cap is met while reading, before any field cap.
      {"long claim then 1025 entities", decision_with("\"entities\":" + entities(1025), "d", std::string(8193, 'c')),
       "entities exceeds 1024-entry cap"},
      // A malformed 1,025th entity reports its own error.
      {"bad 1025th entity",
       decision_with("\"entities\":" + entities(1024).substr(0, entities(1024).size() - 1) + R"(,{"kind":"x","name":"n"}])"),
       "unknown variant `x`, expected one of `repo`, `module`, `person`, `tool`"},
      // A wrong type beats a cap, whatever the key order.
      {"wrong type after a cap failure", decision_with("\"supersededBy\":" + jq(std::string(513, 'b')) + ",\"resolvedAt\":1"),
       "invalid type: integer `1`, expected a string"},
      {"entities null", decision_with(R"("entities":null)"),
       "invalid type: null, expected an array of at most 1024 entities"},
      {"provenance object", decision_with(R"("provenance":{})"), "invalid type: map, expected an array of at most 1024 ids"},
      {"entity not an object", decision_with(R"("entities":["repo"])"),
       "invalid type: string \"repo\", expected struct RawEntity"},
      {"entity without name", decision_with(R"("entities":[{"kind":"repo"}])"), "missing field `name`"},
      {"positional entity", decision_with(R"("entities":[["repo","r"]])"), "ok"},
      {"short positional entity", decision_with(R"("entities":[["repo"]])"),
       "invalid length 1, expected struct RawEntity with 2 elements"},
      {"capital kind", R"({"id":"a","claim":"c","kind":"Architecture","confidence":"high","status":"proposed","scope":"personal","createdAt":"t"})",
       "unknown variant `Architecture`, expected one of `architecture`, `interface`, `security`, `process`, `convention`, `other`"},
      {"second claim", decision_with(R"("claim":"use sqlite")"), "duplicate field `claim`"},
      {"missing in declared order", R"({"createdAt":"t","scope":"personal","claim":"c"})", "missing field `id`"},
      {"missing kind before confidence", R"({"id":"a","claim":"c","scope":"personal","createdAt":"t"})",
       "missing field `kind`"},
      {"not an object", "\"dec\"", "invalid type: string \"dec\", expected struct Raw"},
      {"unknown status", decision_with().replace(decision_with().find("proposed"), 8, "accepted"),
       "unknown variant `accepted`, expected one of `proposed`, `merged`, `superseded`, `rejected`"},
      {"unknown scope", decision_with().replace(decision_with().find("personal"), 8, "team"),
       "unknown variant `team`, expected one of `personal`, `workspace`"},
      {"confidence upper case", decision_with().replace(decision_with().find("high"), 4, "HIGH"),
       "unknown variant `HIGH`, expected one of `low`, `medium`, `high`"},
      {"empty id and claim, odd timestamps", decision_with(R"("resolvedAt":"whenever")", "", ""), "ok"},
      {"one-key object enum", R"({"id":"a","claim":"c","kind":{"process":null},"confidence":"low","status":{"merged":null},"scope":"workspace","createdAt":"yesterday"})",
       "ok"},
  };
  for (const auto& c : cases) {
    // Prints the row name instead of the input, which can run to over a megabyte for the row at
    // the limits.
    EXPECT_EQ(outcome(read_decision(c.text)), c.expected) << c.name;
  }
}

TEST(Decision, PositionalForm) {
  // Eleven elements reach createdAt, the last required field. Optionals before it need a null to
  // hold their place, and the four after it may be missing.
  auto d = read_decision(R"(["a","c",null,"other",[],"medium","merged","personal",null,["p"],"t"])");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->provenance, std::vector<std::string>{"p"});
  EXPECT_EQ(d->status, DecisionStatus::kMerged);
  EXPECT_FALSE(d->resolved_at);
  // All fifteen positions are filled here, so the last element must land in resolved_at.
  auto full = read_decision(R"(["a","c","r","other",[],"medium","merged","personal","s",[],"t","b","sr","rr","t2"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->resolved_at, "t2");
  auto short_form = read_decision(R"(["a","c",null,"other"])");
  ASSERT_FALSE(short_form);
  // Matches just the fixed part of the message and leaves the element counts open.
  EXPECT_NE(short_form.error().message.find("expected struct Raw with"), std::string::npos);
  // The same fifteen elements plus one more: extra positions are refused, unlike unknown keys in
  // the object form.
  EXPECT_FALSE(read_decision(R"(["a","c","r","other",[],"medium","merged","personal","s",[],"t","b","sr","rr","t2",1])"));
}

TEST(Decision, ErrorsCarryPositionOrPathByWayOfReading) {
  // The 12 is the length of "architecture", so the whole name is swapped and the rest of the text
  // stays as it was.
  const std::string bad_kind = decision_with().replace(decision_with().find("architecture"), 12, "nope");
  auto text = read_decision(bad_kind);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().line, 1u);
  EXPECT_GT(text.error().column, 0u);
  EXPECT_NE(text.error().text().find(" at line 1 column "), std::string::npos);

  // The same fault read from a parsed value gives the same message but no position, so the full
  // text equals the message.
  auto value = read_decision_value(nlohmann::json::parse(bad_kind));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, text.error().message);
  EXPECT_EQ(value.error().text(), value.error().message);

  // Entity names are checked while the list is read, so the path includes the field. It stops at
  // the list and does not give the index of the entity.
  auto list = json::read_body<std::vector<Decision>>(
      "[" + decision_with() + "," + decision_with("\"entities\":" + entities(2, std::string(600, 'x'))) + "]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().path, "[1].entities");
  EXPECT_EQ(list.error().message, "entity name exceeds 512-byte cap: 600 bytes");

  // The sessionId limit is checked once the whole decision has been decoded, so the path names the
  // list element and not the field.
  auto cap = json::read_body<std::vector<Decision>>("[" + decision_with("\"sessionId\":" + jq(std::string(513, 's'))) + "]");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().path, "[0]");
  // The first 44 characters are the path and the message up to "cap"; the byte count and whatever
  // follows are not compared.
  EXPECT_EQ(cap.error().text().substr(0, 44), "[0]: decision sessionId exceeds 512-byte cap");

  // Two decisions back to back separate the readers: the text reader refuses the leftover input,
  // and the body reader takes the first decision.
  auto trailing = read_decision(decision_with() + decision_with());
  EXPECT_FALSE(trailing);
  EXPECT_TRUE(read_decision_body(decision_with() + decision_with()));
}

// These names start with a capital, while the JSON form of the same statuses is lower case and
// refuses capitals. The two must not be mixed up.
TEST(Decision, StatusNames) {
  EXPECT_EQ(decision_status_name(DecisionStatus::kProposed), "Proposed");
  EXPECT_EQ(decision_status_name(DecisionStatus::kMerged), "Merged");
  EXPECT_EQ(decision_status_name(DecisionStatus::kSuperseded), "Superseded");
  EXPECT_EQ(decision_status_name(DecisionStatus::kRejected), "Rejected");
  // A nullopt result means the id passed. That holds for an absent id and for one of exactly 512
  // bytes.
  EXPECT_EQ(check_id_cap("supersededBy", std::nullopt), std::nullopt);
  EXPECT_EQ(check_id_cap("sessionId", std::string(512, 'x')), std::nullopt);
}

}  // namespace
