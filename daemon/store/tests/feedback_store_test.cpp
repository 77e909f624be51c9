/*
 * Pages through feedback in order of creation time and then id, and checks that a cursor made of
 * both resumes at the right row. Rows are seeded by plain SQL with JSON from the protocol writer,
 * then read through the store. An undecodable row must fail any page that reaches it.
 */
#include <gtest/gtest.h>

#include "daemon/store/feedback_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::Feedback;

class FeedbackRows : public testutil::LedgerTest {
 protected:
  // The base setup runs first because the statements here need its ledger. The parents go in from
  // the top down: the guidance row names evt_1, and each feedback row names g_1.
  void SetUp() override {
    LedgerTest::SetUp();
    sql("INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, raw_json) "
        "VALUES ('evt_1', 'manual', 't', 't', '/w', 'r', 'main', 's', '{}')");
    sql("INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, raw_json) "
        "VALUES ('g_1', 'evt_1', 't', 'k', 'r', 'c', 'low', 't', '{}')");
  }
  // The time goes into both the column and the JSON. The assertions end only this helper, so a
  // failed seed is recorded while the calling test carries on.
  void add(const std::string& id, const std::string& created_at) {
    Feedback f;
    f.id = id;
    f.guidance_id = "g_1";
    f.label = protocol::FeedbackLabel::kWrong;
    f.created_at = created_at;
    const std::string json = protocol::write_feedback(f);
    auto c = pool().acquire();
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->prepare("INSERT INTO feedback (id, guidance_id, label, created_at, raw_json) VALUES (?, ?, ?, ?, ?)",
                            "seed feedback");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_all(id, std::string("g_1"), std::string("wrong"), created_at, json).has_value());
    ASSERT_TRUE(st->run().has_value());
  }
  static std::vector<std::string> ids(const Result<std::vector<Feedback>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r) {
      for (const auto& f : *r) out.push_back(f.id);
    }
    return out;
  }
};

TEST_F(FeedbackRows, CursorOnASharedCreationTimeNeitherRepeatsNorSkips) {
  // b goes in before a with the same time, so the expected a, b order can only come from the id.
  add("b", "2026-03-01T10:00:00.000Z");
  add("a", "2026-03-01T10:00:00.000Z");
  add("c", "2026-03-01T09:00:00.000Z");
  add("d", "2026-03-01T11:00:00.000Z");
  FeedbackStore store(pool());
  EXPECT_EQ(ids(store.list_from_start(10)), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ids(store.list_from_start(2)), (std::vector<std::string>{"c", "a"}));
  // A cursor on time alone would either skip b, which shares a's time, or return a again.
  // Comparing the pair gives b and then d.
  EXPECT_EQ(ids(store.list_after_cursor("2026-03-01T10:00:00.000Z", "a", 10)), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(ids(store.list_after_cursor("2026-03-01T10:00:00.000Z", "a", 1)), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(ids(store.list_after_cursor("2026-03-01T11:00:00.000Z", "d", 10)).empty());
}

TEST_F(FeedbackRows, AnUndecodableRowStopsTheList) {
  add("a", "2026-03-01T10:00:00.000Z");
  add("b", "2026-03-01T11:00:00.000Z");
  // The label is not a known one, so the row exists in SQL but its JSON does not decode.
  sql("UPDATE feedback SET raw_json = '{\"id\":\"b\",\"label\":\"maybe\"}' WHERE id = 'b'");
  FeedbackStore store(pool());
  auto all = store.list_from_start(10);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(all.error().payload().starts_with("deserialize feedback: ")) << all.error().payload();
  // Rows before it are still readable on their own.
  EXPECT_EQ(ids(store.list_from_start(1)), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace dadid::daemon::store
