// The trend from counts kept per session answers what a read of every
// prompt answers, after each kind of change, and reads again only the
// sessions whose prompts changed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "daemon/authorship/trend.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::authorship {
namespace {

class TrendFoldsTest : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    for (int i = 0; i < 100; ++i) session(fmt::format("s{}", i));
  }
  void session(const std::string& id) {
    protocol::AgentSession s;
    s.id = id;
    s.started_at = "2026-01-01T00:00:00Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(store::AgentSessionStore(pool()).upsert_session(s).has_value());
  }
  void event(const std::string& id, const std::string& session, const char* kind, const std::string& at,
             const char* authorship) {
    sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                    "VALUES ('{}', '{}', '{}', '{}', '{{}}', {})",
                    id, session, kind, at, authorship));
  }
  Deps deps(std::shared_ptr<TrendFolds> folds) const {
    return Deps{pool(), std::make_shared<store::KeptRead<WrittenJson>>(store::LedgerVersion(pool()), 4),
                std::move(folds)};
  }
  static std::string answer(const Deps& d, std::uint32_t window) {
    auto r = trend(d, net::server::Request{}, TrendQuery{window});
    return r ? r->text : "error: " + r.error().display();
  }
  // The kept reader's answers for a narrow and the widest window, each the
  // whole read's.
  void same(const Deps& kept, const std::string& step) {
    for (const std::uint32_t window : {1u, 2u, 24u}) {
      EXPECT_EQ(answer(kept, window), answer(deps(nullptr), window)) << step << ", window " << window;
    }
  }
};

TEST_F(TrendFoldsTest, EqualsTheWholeReadAfterEachKindOfChange) {
  event("p1", "s1", "task_prompt", "2026-01-10T10:00:00.000Z", "'human'");
  event("p2", "s1", "task_prompt", "2026-02-10T10:00:00.000Z", "'loop'");
  event("p3", "s2", "task_prompt", "2026-02-11T10:00:00.000Z", "NULL");
  // Months SQLite has to be asked for: an offset that crosses into the next
  // month, and a text it cannot read (in no month).
  event("p4", "s2", "task_prompt", "2026-02-28T23:00:00-02:00", "'agent'");
  event("p5", "s3", "task_prompt", "yesterday", "'human'");
  // Prompts from before the versions were kept: their session has none.
  event("p6", "s4", "task_prompt", "2025-12-01T10:00:00.000Z", "'template'");
  sql("DELETE FROM agent_session_event_versions");
  const auto folds = std::make_shared<TrendFolds>();
  const auto kept = deps(folds);
  same(kept, "first read");

  const std::pair<const char*, std::function<void()>> steps[] = {
      {"a tool call appended", [&] { event("t1", "s1", "tool_call", "2026-02-12T10:00:00.000Z", "NULL"); }},
      {"a prompt appended", [&] { event("p7", "s1", "task_prompt", "2026-03-01T10:00:00.000Z", "'human'"); }},
      {"a prompt in a session without a version",
       [&] { event("p8", "s4", "task_prompt", "2026-03-02T10:00:00.000Z", "'loop'"); }},
      {"a class rewritten", [&] { sql("UPDATE agent_session_events SET authorship = 'loop' WHERE id = 'p1'"); }},
      {"an instant moved to another month",
       [&] { sql("UPDATE agent_session_events SET observed_at = '2026-04-01T00:00:00.000Z' WHERE id = 'p3'"); }},
      {"the last prompt of a month deleted", [&] { sql("DELETE FROM agent_session_events WHERE id = 'p6'"); }},
      {"a prompt moved to another session",
       [&] { sql("UPDATE agent_session_events SET session_id = 's5' WHERE id = 'p2'"); }},
      {"a tool call made a prompt",
       [&] { sql("UPDATE agent_session_events SET kind = 'task_prompt' WHERE id = 't1'"); }},
      {"more sessions changed than are read one by one",
       [&] {
         for (int i = 0; i < 80; ++i) {
           event(fmt::format("b{}", i), fmt::format("s{}", 10 + i), "task_prompt",
                 fmt::format("2026-0{}-05T10:00:00.000Z", 1 + i % 6), i % 2 ? "'human'" : "'loop'");
         }
       }},
      {"every prompt deleted", [&] { sql("DELETE FROM agent_session_events"); }},
  };
  for (const auto& [step, change] : steps) {
    change();
    same(kept, step);
  }
  // Whole passes at the first read, for the 80 sessions and for the delete
  // of every prompt; every other change read only the sessions it touched.
  EXPECT_EQ(folds->passes(), 3u);
  EXPECT_GT(folds->sessions_read(), 0u);
  EXPECT_LE(folds->sessions_read(), 100u);
}

TEST_F(TrendFoldsTest, KeptCountsAreUsedWhileTheVersionsStand) {
  event("p1", "s1", "task_prompt", "2026-01-10T10:00:00.000Z", "'human'");
  event("p2", "s2", "task_prompt", "2026-01-11T10:00:00.000Z", "'human'");
  const auto folds = std::make_shared<TrendFolds>();
  const auto kept = deps(folds);
  same(kept, "first read");
  EXPECT_EQ(folds->passes(), 1u);

  // A prompt stored behind the versions' back (its counter put back as it
  // was): the kept counts stand, so the answer misses it.
  const auto version = count("SELECT version FROM agent_session_event_versions WHERE session_id = 's1'");
  event("p3", "s1", "task_prompt", "2026-01-12T10:00:00.000Z", "'human'");
  sql(fmt::format("UPDATE agent_session_event_versions SET version = {} WHERE session_id = 's1'", version));
  EXPECT_NE(answer(kept, 6), answer(deps(nullptr), 6));
  EXPECT_EQ(folds->sessions_read(), 0u);

  // Its counter moved: that session alone is read again.
  sql("UPDATE agent_session_event_versions SET version = version + 1 WHERE session_id = 's1'");
  same(kept, "after the counter moved");
  EXPECT_EQ(folds->sessions_read(), 1u);
  EXPECT_EQ(folds->passes(), 1u);
}

}  // namespace
}  // namespace dadid::daemon::authorship
