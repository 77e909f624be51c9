// The drafts list written straight out against the same answer built as a
// tree and written by the generic writer: the same bytes, over drafts with
// every optional member present and absent, empty texts and lists, and
// texts that need escaping.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/draft_review/draft_list.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::draft_review {
namespace {

using protocol::DraftStatus;
using protocol::ExtractorKind;
using protocol::SessionMemoryDraft;

// Quotes, a backslash, control characters (named escapes and \u00xx), DEL,
// non-ASCII (two, three and four bytes) and U+2028, which JSON leaves as is.
const std::string kAwkward = "say \"hi\" \\ \b\f\n\r\t \x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80";

SessionMemoryDraft bare(std::string id, std::string created_at) {
  SessionMemoryDraft d;
  d.id = std::move(id);
  d.session_id = "sess";
  d.redaction_policy_version = "v1";
  d.created_at = std::move(created_at);
  return d;
}

// Every member set, some of them awkward.
SessionMemoryDraft full(std::string id, std::string created_at) {
  SessionMemoryDraft d = bare(std::move(id), std::move(created_at));
  d.session_id = kAwkward;
  d.problem = kAwkward;
  d.working_approach = "approach";
  d.failed_approaches = {"", kAwkward};
  d.conventions = {"conv \"one\"", ""};
  d.rationale = "";
  d.outcome = "done";
  d.evidence_refs = {"evt_1", "art_2"};
  d.redaction_policy_version = "";
  d.extractor = ExtractorKind::kModel;
  d.do_not_share = true;
  return d;
}

std::vector<SessionMemoryDraft> awkward_drafts() {
  std::vector<SessionMemoryDraft> out;
  out.push_back(bare("d_bare", "2026-03-01T00:00:00.000Z"));
  out.push_back(full("d_full", "2026-03-01T00:00:00.000Z"));
  // Each list alone, so that none of them is ever the first key by luck.
  auto conventions_only = bare("d_conv", "2026-03-02T00:00:00.000Z");
  conventions_only.conventions = {kAwkward};
  out.push_back(conventions_only);
  auto evidence_only = bare("d_evid", "2026-03-02T00:00:00.000Z");
  evidence_only.evidence_refs = {"evt_\"q\""};
  out.push_back(evidence_only);
  auto failed_only = bare("d_fail", "2026-03-02T00:00:00.000Z");
  failed_only.failed_approaches = {"\xc3\xa9"};
  failed_only.problem = "";
  failed_only.working_approach = "";
  failed_only.outcome = "";
  out.push_back(failed_only);
  return out;
}

std::string tree_answer(const std::vector<SessionMemoryDraft>& drafts) {
  nlohmann::json body = nlohmann::json::object();
  body["drafts"] = protocol::to_value(drafts);
  return json::write_value(body);
}

TEST(DraftListWriter, SameBytesAsTheTreeForEachDraft) {
  auto drafts = awkward_drafts();
  // Text that is not UTF-8 is written as the generic writer writes it
  // (U+FFFD per bad subpart); a draft read from the ledger never holds it.
  auto invalid = bare("d_\xff", "2026-03-03T00:00:00.000Z");
  invalid.problem = "cut \xe2\x80 and \xc0\xaf";
  drafts.push_back(invalid);
  for (auto status : {DraftStatus::kUnreviewed, DraftStatus::kAccepted, DraftStatus::kCorrected,
                      DraftStatus::kRejected}) {
    drafts.back().status = status;
    for (const auto& d : drafts) {
      std::string out;
      append_draft(out, d);
      EXPECT_EQ(out, json::write_value(protocol::to_value(d))) << d.id;
    }
  }
}

class DraftListTest : public store::testutil::LedgerTest {
 protected:
  ListDeps deps() const { return {pool()}; }
};

TEST_F(DraftListTest, EmptyLedger) {
  const auto answer = list_unreviewed(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->text, R"({"drafts":[]})");
}

TEST_F(DraftListTest, SameBytesAsTheTreeOverTheLedger) {
  const store::DraftStore store(pool());
  for (const auto& d : awkward_drafts()) ASSERT_TRUE(store.insert(d).has_value()) << d.id;
  auto reviewed = full("d_rejected", "2026-02-01T00:00:00.000Z");
  reviewed.status = DraftStatus::kRejected;
  ASSERT_TRUE(store.insert(reviewed).has_value());

  const auto answer = list_unreviewed(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const auto waiting = store.list(DraftStatus::kUnreviewed);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(answer->text, tree_answer(*waiting));
  // Oldest first, ties by id; the rejected one is not waiting.
  const auto body = nlohmann::json::parse(answer->text);
  std::vector<std::string> ids;
  for (const auto& d : body["drafts"]) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"d_bare", "d_full", "d_conv", "d_evid", "d_fail"}));
}

TEST_F(DraftListTest, AFailedReadNamesTheList) {
  sql("DROP TABLE session_memory_drafts");
  const auto answer = list_unreviewed(deps(), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().payload().starts_with("list drafts: ")) << answer.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::draft_review
