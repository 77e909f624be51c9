/*
 * Lists guidance in two directions: recent items newest first, and the items of one event oldest
 * first. Rows are seeded by plain SQL, and equal creation times are settled by insertion order in
 * both lists. Unlike feedback, the id plays no part in that order. Undecodable JSON must fail
 * either list.
 */
#include <gtest/gtest.h>

#include "daemon/store/guidance_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::Guidance;

class GuidanceRows : public testutil::LedgerTest {
 protected:
  // Two parent events are seeded, so the list for one event can be shown to leave out guidance
  // that belongs to the other.
  void SetUp() override {
    LedgerTest::SetUp();
    sql("INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, raw_json) "
        "VALUES ('evt_1', 'manual', 't', 't', '/w', 'r', 'main', 's', '{}'), "
        "('evt_2', 'manual', 't', 't', '/w', 'r', 'main', 's', '{}')");
  }
  void add(const std::string& id, const std::string& event_id, const std::string& created_at) {
    Guidance g;
    g.id = id;
    g.event_id = event_id;
    g.created_at = created_at;
    g.dedupe_key = "key_" + id;
    g.candidate.rule_id = "rule";
    g.candidate.category = "process";
    g.candidate.title = "title " + id;
    // The SQL title column gets the fixed text title, while the JSON holds the title with the id.
    // The title check in the ordering test can therefore pass only if the result was decoded from
    // the JSON.
    auto c = pool().acquire();
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->prepare(
        "INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, raw_json) "
        "VALUES (?, ?, ?, ?, 'rule', 'process', 'low', 'title', ?)",
        "seed guidance");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_all(id, event_id, created_at, g.dedupe_key, protocol::write_guidance(g)).has_value());
    ASSERT_TRUE(st->run().has_value());
  }
  static std::vector<std::string> ids(const Result<std::vector<Guidance>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r) {
      for (const auto& g : *r) out.push_back(g.id);
    }
    return out;
  }
};

TEST_F(GuidanceRows, EqualTimesFallBackToInsertionOrder) {
  // Ids sort against insertion order, so only the rowid can explain the result.
  add("g_z", "evt_1", "2026-03-01T10:00:00.000Z");
  add("g_a", "evt_1", "2026-03-01T10:00:00.000Z");
  add("g_m", "evt_2", "2026-03-01T11:00:00.000Z");
  add("g_0", "evt_1", "2026-03-01T09:00:00.000Z");
  GuidanceStore store(pool());
  // g_z and g_a share a time and g_a was inserted later, so it comes first here. In the list for
  // evt_1 the direction turns round and g_z precedes g_a.
  EXPECT_EQ(ids(store.list_recent(10)), (std::vector<std::string>{"g_m", "g_a", "g_z", "g_0"}));
  EXPECT_EQ(ids(store.list_recent(2)), (std::vector<std::string>{"g_m", "g_a"}));
  EXPECT_EQ(ids(store.list_for_event("evt_1")), (std::vector<std::string>{"g_0", "g_z", "g_a"}));
  EXPECT_TRUE(ids(store.list_for_event("evt_none")).empty());
  auto one = store.list_for_event("evt_2");
  ASSERT_TRUE(one.has_value() && one->size() == 1);
  EXPECT_EQ(one->at(0).candidate.title, "title g_m");
}

TEST_F(GuidanceRows, AnUndecodableRowFailsBothLists) {
  add("g_1", "evt_1", "2026-03-01T10:00:00.000Z");
  // Only one row exists, so the update needs no filter and both lists are bound to meet it.
  sql("UPDATE guidance SET raw_json = 'not json'");
  GuidanceStore store(pool());
  auto recent = store.list_recent(10);
  ASSERT_FALSE(recent.has_value());
  EXPECT_TRUE(recent.error().payload().starts_with("deserialize guidance: ")) << recent.error().payload();
  auto per_event = store.list_for_event("evt_1");
  ASSERT_FALSE(per_event.has_value());
  EXPECT_TRUE(per_event.error().payload().starts_with("deserialize guidance: "));
}

}  // namespace
}  // namespace dadid::daemon::store
