/*
 * Checks reading and writing of decision record drafts and the quotes inside them. A draft is
 * built as raw JSON text, read through the text, value or body reader, and then compared field by
 * field, as rewritten text or by its error. The order of the refusals is part of what is checked:
 * problems met while decoding, including those inside a quote, come before the checks on the
 * draft's own strings. Keep that order in mind when adding a row with two faults.
 */
#include "dadid_protocol/decision_record.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

using dadid::protocol_testing::jq;

// Keeps just the message and drops line and column, so the table rows do not depend on where in
// the text a fault sits.
std::string outcome(const std::expected<DecisionRecordDraft, json::DecodeError>& r) {
  return r ? std::string("ok") : r.error().message;
}

// A draft with the six required keys; `extra` members (raw JSON) are appended.
std::string draft_with(const std::string& extra = {}, const std::string& id = "drf_0123456789ab",
                       const std::string& decided = R"({"text":"use WAL","line":12})") {
  // The id is quoted by jq, but decided goes in as raw JSON, which lets a row pass the array form
  // or a broken quote. Extra members come last, so repeating a required key there gives a
  // duplicate.
  std::string s = "{\"id\":" + jq(id) + R"(,"decisionId":"dec_x","kind":"process","decided":)" + decided +
                  R"(,"status":"pending","draftedAt":"2026-03-01T00:00:00Z")";
  // The comma is added just when something follows it, because a trailing comma is not valid JSON.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Six keys are required and the seventh written key is surfacedCount, which appears even when it
// is zero. The unset optional fields are left out.
TEST(DecisionRecordDraft, RequiredOnlyReadsWithDefaultsAndWritesSevenKeys) {
  auto d = read_decision_record_draft(draft_with());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(d->session_id);
  EXPECT_FALSE(d->repo);
  EXPECT_FALSE(d->rejected);
  EXPECT_FALSE(d->constraint);
  EXPECT_FALSE(d->resolved_at);
  EXPECT_FALSE(d->last_surfaced_at);
  EXPECT_EQ(d->surfaced_count, 0u);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(d->decided, (DecisionDraftQuote{"use WAL", 12}));
  EXPECT_EQ(write_decision_record_draft(*d),
            R"({"id":"drf_0123456789ab","decisionId":"dec_x","kind":"process","decided":{"text":"use WAL","line":12},)"
            R"("status":"pending","draftedAt":"2026-03-01T00:00:00Z","surfacedCount":0})");
}

// The input has its keys in the order the writer uses, so the rewritten text can be compared byte
// for byte. The value form sorts its keys instead and needs its own expected string. 4294967295 is
// the largest u32 and must survive both forms.
TEST(DecisionRecordDraft, FullDraftRoundTripsAndValueFormIsSorted) {
  const std::string text =
      R"({"id":"drf_1","decisionId":"dec_1","sessionId":"s","repo":"r","kind":"security",)"
      R"("decided":{"text":"d","line":1},"rejected":{"text":"x","line":2},"constraint":{"text":"c","line":4294967295},)"
      R"("status":"kept","draftedAt":"t0","resolvedAt":"t1","surfacedCount":3,"lastSurfacedAt":"t2"})";
  auto d = read_decision_record_draft(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->status, DecisionDraftStatus::kKept);
  EXPECT_EQ(d->constraint->line, 4294967295u);
  EXPECT_EQ(write_decision_record_draft(*d), text);
  EXPECT_EQ(json::write_value(to_value(*d)),
            R"({"constraint":{"line":4294967295,"text":"c"},"decided":{"line":1,"text":"d"},"decisionId":"dec_1",)"
            R"("draftedAt":"t0","id":"drf_1","kind":"security","lastSurfacedAt":"t2","rejected":{"line":2,"text":"x"},)"
            R"("repo":"r","resolvedAt":"t1","sessionId":"s","status":"kept","surfacedCount":3})");
  auto list = to_value(std::vector<DecisionRecordDraft>{*d});
  ASSERT_EQ(list.size(), 1u);
  // Reads the draft back from the sorted value form, which shows that key order carries no meaning
  // for the reader.
  auto back = read_decision_record_draft_value(list[0]);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *d);
}

// Covers length limits, check order, enum spelling, missing and repeated keys, and the positional
// form. The limits count bytes, with the last accepted length and the first refused one side by
// side where a limit is tested from both ends.
TEST(DecisionRecordDraft, ChecksAndRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string three_byte = "\xe2\x82\xac";
  std::string q600;
  // 200 times three bytes gives exactly 600, the quote limit; the row that adds one "x" reaches
  // 601 and fails.
  for (int i = 0; i < 200; ++i) q600 += three_byte;
  // Rows that edit a draft call draft_with twice, once to find the offset and once to replace;
  // both calls must get the same arguments or the offset is wrong. The replaced length must also
  // match the old text, such as 20 for the timestamp. The positional form needs ten elements, up
  // to draftedAt, with null for each unset optional in between; the three fields after it may be
  // left off.
  const std::vector<Case> cases = {
      {"sessionId null", draft_with(R"("sessionId":null)"), "ok"},
      {"sessionId empty", draft_with(R"("sessionId":"")"), "draft sessionId is empty"},
      {"repo 512", draft_with("\"repo\":" + jq(std::string(512, 'r'))), "ok"},
      {"repo 513", draft_with("\"repo\":" + jq(std::string(513, 'r'))), "draft repo exceeds cap of 512 bytes"},
      {"id 513", draft_with({}, std::string(513, 'i')), "draft id exceeds cap of 512 bytes"},
      {"id and decisionId empty", draft_with({}, "").replace(draft_with({}, "").find("dec_x"), 5, ""),
       "draft id is empty"},
      {"decisionId empty", draft_with().replace(draft_with().find("dec_x"), 5, ""), "draft decisionId is empty"},
      {"repo checked before sessionId", draft_with(R"("sessionId":"","repo":"")"), "draft repo is empty"},
      {"draftedAt 8192", draft_with().replace(draft_with().find("2026-03-01T00:00:00Z"), 20, std::string(8192, 'x')),
       "ok"},
      {"draftedAt 8193", draft_with().replace(draft_with().find("2026-03-01T00:00:00Z"), 20, std::string(8193, 'x')),
       "draftedAt exceeds cap"},
      {"draftedAt not a timestamp", draft_with().replace(draft_with().find("2026-03-01T00:00:00Z"), 20, "soon"), "ok"},
      {"empty quote beats empty id", draft_with({}, "", R"({"text":"","line":1})"), "draft quote text is empty"},
      {"quote 600 bytes of 3-byte chars", draft_with({}, "d", "{\"text\":" + jq(q600) + ",\"line\":1}"), "ok"},
      {"quote 601 bytes", draft_with({}, "d", "{\"text\":" + jq(q600 + "x") + ",\"line\":1}"),
       "draft quote text exceeds cap of 600 bytes"},
      {"rejected quote checked too", draft_with(R"("rejected":{"text":"","line":0})"), "draft quote text is empty"},
      {"quote positional", draft_with({}, "d", R"(["q",3])"), "ok"},
      {"quote extra key", draft_with({}, "d", R"({"text":"q","line":3,"col":9})"), "ok"},
      {"quote without line", draft_with({}, "d", R"({"text":"q"})"), "missing field `line`"},
      {"quote duplicate", draft_with({}, "d", R"({"text":"q","text":"q","line":1})"), "duplicate field `text`"},
      {"line -1", draft_with({}, "d", R"({"text":"q","line":-1})"), "invalid value: integer `-1`, expected u32"},
      {"line 2^32", draft_with({}, "d", R"({"text":"q","line":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"status Kept", draft_with().replace(draft_with().find("pending"), 7, "Kept"),
       "unknown variant `Kept`, expected one of `pending`, `kept`, `discarded`"},
      {"kind unknown", draft_with().replace(draft_with().find("process"), 7, "Process"),
       "unknown variant `Process`, expected one of `architecture`, `interface`, `security`, `process`, `convention`, "
       "`other`"},
      {"surfacedCount negative", draft_with(R"("surfacedCount":-2)"), "invalid value: integer `-2`, expected u32"},
      {"duplicate id", draft_with(R"("id":"drf_0123456789ab")"), "duplicate field `id`"},
      {"unknown key skipped", draft_with(R"("future":[{"deep":[[[]]]}])"), "ok"},
      {"missing decided", R"({"id":"a","decisionId":"b","kind":"other","status":"kept","draftedAt":"t"})",
       "missing field `decided`"},
      {"missing draftedAt", R"({"id":"a","decisionId":"b","kind":"other","decided":["q",1],"status":"kept"})",
       "missing field `draftedAt`"},
      {"positional", R"(["a","b",null,null,"other",["q",1],null,null,"discarded","t"])", "ok"},
      {"positional short", R"(["a","b",null,null,"other",["q",1],null,null,"discarded"])",
       "invalid length 9, expected struct DecisionRecordDraft with at least 10 elements"},
      {"trailing text", draft_with() + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    // The name goes into the failure output because some inputs are thousands of bytes long.
    EXPECT_EQ(outcome(read_decision_record_draft(c.text)), c.expected) << c.name;
  }
}

TEST(DecisionRecordDraft, PositionsAndPaths) {
  // A decode error names line and column; a post-read check names none of its own.
  auto bad = read_decision_record_draft("{\n  \"id\": 5}");
  ASSERT_FALSE(bad);
  // The newline after the opening brace puts the wrong type on the second line, so a reader that
  // did not count lines would report 1 and fail.
  EXPECT_EQ(bad.error().line, 2u);
  EXPECT_NE(bad.error().text().find(" at line 2 column "), std::string::npos);

  // The second draft has an empty constraint quote. The quote is refused while that field is being
  // read, so the path reaches down to the field and not just to the list index.
  auto body = json::read_body<std::vector<DecisionRecordDraft>>(
      "[" + draft_with() + "," + draft_with(R"("constraint":{"text":"","line":1})") + "]");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().path, "[1].constraint");
  EXPECT_EQ(body.error().message, "draft quote text is empty");

  // A parsed value has no line or column left, so the full error text is the bare message.
  auto value = read_decision_record_draft_value(nlohmann::json::parse(draft_with(R"("repo":"")")));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "draft repo is empty");

  // The body reader stops after the first JSON value and accepts what follows, whereas the plain
  // text reader refuses the same kind of input with "trailing characters".
  auto first_only = read_decision_record_draft_body(draft_with() + "{}");
  EXPECT_TRUE(first_only);
}

// A quote read on its own obeys the same empty-text rule as one inside a draft, also in its array
// form, and status names are matched with their exact case.
TEST(DecisionRecordDraft, QuoteAndStatusReaders) {
  auto q = read_decision_draft_quote(R"({"text":"x","line":7})");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (DecisionDraftQuote{"x", 7}));
  auto empty = read_decision_draft_quote(R"(["",7])");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "draft quote text is empty");

  EXPECT_EQ(read_decision_draft_status("\"discarded\"").value(), DecisionDraftStatus::kDiscarded);
  auto wrong = read_decision_draft_status("\"Kept\"");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "unknown variant `Kept`, expected one of `pending`, `kept`, `discarded`");
}

}  // namespace
