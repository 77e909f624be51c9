/*
 * Exercises the JSON forms of a session memory draft: the object text, the positional array, the
 * generic value and lists of drafts. Small helpers build inputs around a fixed set of required
 * members, so each case states just what it adds or breaks. Size limits are probed at the cap and
 * one past it, and inputs with two faults pin down which error is reported first. Messages are
 * compared in full, so their wording is part of what is tested.
 */
#include "dadid_protocol/session_memory_draft.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Holds the required members without braces, in the order the writer emits them, so that wrapping
// it in braces gives both a valid input and the expected output.
const std::string kRequired =
    R"("id":"d1","sessionId":"s1","redactionPolicyVersion":"v1","status":"unreviewed","extractor":"model","createdAt":"t")";

using dadid::protocol_testing::jq;

// Builds a JSON array of n strings, each len bytes long: list_of(2, 1) gives ["e","e"] and n of 0
// gives []. The comma goes before every entry but the first.
std::string list_of(std::size_t n, std::size_t len) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + jq(std::string(len, 'e'));
  return s + "]";
}

// Puts extra members after the required ones. A comma is added only when there is something to
// add, since a trailing comma is not valid JSON. Repeating a required key in extra therefore
// yields a duplicate, which one refusal case uses.
std::string memory_draft_with(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

// Folds success into "ok" so accepted and refused inputs can share one table.
std::string error_of(const std::expected<SessionMemoryDraft, json::DecodeError>& r) {
  return r ? "ok" : r.error().message;
}

TEST(SessionMemoryDraft, RequiredOnlyRoundTrip) {
  auto d = read_session_memory_draft(memory_draft_with(""));
  ASSERT_TRUE(d) << d.error().text();
  // The key is absent from the input, so false is the default, and the write below leaves it out
  // again.
  EXPECT_FALSE(d->do_not_share);
  EXPECT_EQ(d->extractor, ExtractorKind::kModel);
  EXPECT_EQ(write_session_memory_draft(*d), "{" + kRequired + "}");
}

TEST(SessionMemoryDraft, FullDraftDirectAndValueForms) {
  const std::string text =
      R"({"id":"d1","sessionId":"s1","problem":"p","workingApproach":"w","failedApproaches":["f1","f2"],)"
      R"("conventions":["c"],"rationale":"r","outcome":"o","evidenceRefs":["e"],"redactionPolicyVersion":"v1",)"
      R"("status":"corrected","extractor":"structured","createdAt":"t","doNotShare":true})";
  auto d = read_session_memory_draft(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->do_not_share);
  EXPECT_EQ(d->status, DraftStatus::kCorrected);
  EXPECT_EQ(write_session_memory_draft(*d), text);
  // The generic value sorts its keys, so conventions comes first here, whereas the direct writer
  // above keeps the draft's own field order and starts with id. Both carry the same content.
  EXPECT_EQ(json::write_value(to_value(*d)),
            R"({"conventions":["c"],"createdAt":"t","doNotShare":true,"evidenceRefs":["e"],"extractor":"structured",)"
            R"("failedApproaches":["f1","f2"],"id":"d1","outcome":"o","problem":"p","rationale":"r",)"
            R"("redactionPolicyVersion":"v1","sessionId":"s1","status":"corrected","workingApproach":"w"})");
  // The list writer reuses the direct key order for each draft, while the value form of a list
  // just wraps the sorted objects.
  EXPECT_EQ(write_session_memory_drafts({*d, *d}), "[" + text + "," + text + "]");
  EXPECT_EQ(json::write_value(to_value(std::vector<SessionMemoryDraft>{*d})), "[" + json::write_value(to_value(*d)) + "]");

  // False doNotShare, null optionals and empty lists are left out.
  auto quiet = read_session_memory_draft(
      memory_draft_with(R"("doNotShare":false,"rationale":null,"failedApproaches":[],"unknown":{"a":[1]})"));
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(write_session_memory_draft(*quiet), "{" + kRequired + "}");
  // The generic value also drops a false flag instead of storing false, so callers must test for
  // the key's presence.
  EXPECT_FALSE(to_value(*quiet).contains("doNotShare"));
}

TEST(SessionMemoryDraft, CapsAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // One byte over the 8192-byte cap, already quoted so it can be pasted in as a JSON value.
  const std::string long_text = jq(std::string(8193, 'x'));
  // Caps are inclusive: 512 bytes pass for an id and 513 fail. Entries in failedApproaches and
  // conventions may run to 8192 bytes but evidenceRefs entries only to 512, so a 513-byte entry
  // passes in one list and fails in the other. With both outcome and problem too long, problem is
  // reported although outcome comes first in the text, so the check order does not follow the
  // input. Lists refuse null, unlike optional texts.
  const std::vector<Case> cases = {
      {R"({"id":)" + jq(std::string(512, 'i')) + R"(,"sessionId":"s","redactionPolicyVersion":"v","status":"accepted","extractor":"model","createdAt":"t"})",
       "ok"},
      {R"({"id":)" + jq(std::string(513, 'i')) + R"(,"sessionId":"s","redactionPolicyVersion":"v","status":"accepted","extractor":"model","createdAt":"t"})",
       "draft id exceeds 512-byte cap: 513 bytes"},
      {R"({"id":"i","sessionId":)" + jq(std::string(513, 's')) + R"(,"redactionPolicyVersion":"v","status":"accepted","extractor":"model","createdAt":"t"})",
       "draft sessionId exceeds 512-byte cap: 513 bytes"},
      {memory_draft_with(R"("rationale":)" + jq(std::string(8192, 'r'))), "ok"},
      {memory_draft_with(R"("rationale":)" + long_text), "draft rationale exceeds 8192-byte cap: 8193 bytes"},
      {memory_draft_with(R"("problem":)" + long_text), "draft problem exceeds 8192-byte cap: 8193 bytes"},
      {memory_draft_with(R"("workingApproach":)" + long_text), "draft workingApproach exceeds 8192-byte cap: 8193 bytes"},
      {memory_draft_with(R"("outcome":)" + long_text + R"(,"problem":)" + long_text),
       "draft problem exceeds 8192-byte cap: 8193 bytes"},
      {memory_draft_with(R"("failedApproaches":)" + list_of(1024, 1)), "ok"},
      {memory_draft_with(R"("failedApproaches":)" + list_of(1025, 1)), "draftTextList exceeds 1024-entry cap"},
      {memory_draft_with(R"("conventions":)" + list_of(2, 8193)), "draftTextList entry exceeds 8192-byte cap: 8193 bytes"},
      {memory_draft_with(R"("failedApproaches":)" + list_of(1, 513)), "ok"},
      {memory_draft_with(R"("evidenceRefs":)" + list_of(1, 512)), "ok"},
      {memory_draft_with(R"("evidenceRefs":)" + list_of(1, 513)), "evidenceRefs entry exceeds 512-byte cap: 513 bytes"},
      {memory_draft_with(R"("evidenceRefs":)" + list_of(1025, 1)), "evidenceRefs exceeds 1024-entry cap"},
      {memory_draft_with(R"("failedApproaches":null)"), "invalid type: null, expected an array of at most 1024 draftTextList entries"},
      {memory_draft_with(R"("evidenceRefs":"e")"),
       "invalid type: string \"e\", expected an array of at most 1024 evidenceRefs entries"},
      {memory_draft_with(R"("conventions":["a",3])"), "invalid type: integer `3`, expected a string"},
      {memory_draft_with(R"("status":"unreviewed")"), "duplicate field `status`"},
      {R"({"id":"d","sessionId":"s","redactionPolicyVersion":"v","status":"Accepted","extractor":"model","createdAt":"t"})",
       "unknown variant `Accepted`, expected one of `unreviewed`, `accepted`, `corrected`, `rejected`"},
      {R"({"id":"d","sessionId":"s","redactionPolicyVersion":"v","status":"pending","extractor":"model","createdAt":"t"})",
       "unknown variant `pending`, expected one of `unreviewed`, `accepted`, `corrected`, `rejected`"},
      {R"({"id":"d","sessionId":"s","redactionPolicyVersion":"v","status":"accepted","extractor":"llm","createdAt":"t"})",
       "unknown variant `llm`, expected one of `structured`, `model`"},
      // Missing keys beat text caps; list caps beat missing keys.
      {R"({"id":"d","sessionId":"s","redactionPolicyVersion":"v","status":"accepted","extractor":"model","outcome":)" +
           long_text + "}",
       "missing field `createdAt`"},
      {R"({"sessionId":"s","redactionPolicyVersion":"v","status":"accepted","extractor":"model","createdAt":"t","conventions":)" +
           list_of(1, 9000) + "}",
       "draftTextList entry exceeds 8192-byte cap: 9000 bytes"},
      {R"("draft")", "invalid type: string \"draft\", expected struct SessionMemoryDraft"},
  };
  for (const auto& c : cases) {
    auto r = read_session_memory_draft(c.text);
    // Some inputs run to thousands of bytes, so just the first 200 are printed on a mismatch.
    EXPECT_EQ(error_of(r), c.expected) << c.text.substr(0, 200);
  }
}

TEST(SessionMemoryDraft, TextCapHelperAndPositionalForm) {
  // An empty result means the text is within its cap, and an absent text counts as within it.
  // Otherwise the result is the message, built from the field name passed in and the actual
  // length.
  EXPECT_EQ(check_text_cap("outcome", std::nullopt), std::nullopt);
  EXPECT_EQ(check_text_cap("outcome", std::string(8192, 'o')), std::nullopt);
  EXPECT_EQ(check_text_cap("outcome", std::string(8193, 'o')), "draft outcome exceeds 8192-byte cap: 8193 bytes");

  // The array form is read by position, in field order, with null standing for an absent optional
  // text. These 13 elements stop at createdAt, so doNotShare may be left off the end. Nulls and
  // empty lists then vanish from the object that is written.
  auto p = read_session_memory_draft(R"(["d","s",null,"w",[],["c"],null,null,[],"v","rejected","model","t"])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(write_session_memory_draft(*p),
            R"({"id":"d","sessionId":"s","workingApproach":"w","conventions":["c"],"redactionPolicyVersion":"v",)"
            R"("status":"rejected","extractor":"model","createdAt":"t"})");
  // The text caps hold for the positional form too, with the same message as for the object form.
  auto capped = read_session_memory_draft(R"([")" + std::string(513, 'd') + R"(","s",null,null,[],[],null,null,[],"v","rejected","model","t"])");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "draft id exceeds 512-byte cap: 513 bytes");
}

}  // namespace
