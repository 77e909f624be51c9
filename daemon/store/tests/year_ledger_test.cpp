// The year ledger generator of the benches, at a small scale: the same
// options write the same rows, every kind of history it promises is there,
// and each session reads back through the stores in time order.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/bench/year_ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

bench::YearLedgerOptions small() {
  bench::YearLedgerOptions o;
  o.working_days = 6;  // spans a weekend back from the last day
  o.sessions_per_day = 3;
  o.events_per_session = 40;
  o.attack_events = 25;
  return o;
}

// Every stored row of the tables the generator fills, in a fixed order.
std::string dump(const std::filesystem::path& path) {
  auto pool = open_ledger(path);
  EXPECT_TRUE(pool.has_value());
  auto conn = pool->acquire();
  EXPECT_TRUE(conn.has_value());
  std::string out;
  for (const std::string sql :
       {"SELECT id || raw_json FROM agent_sessions ORDER BY id", "SELECT id || raw_json FROM agent_session_events ORDER BY id",
        "SELECT id || raw_json FROM decisions ORDER BY id", "SELECT id FROM guidance ORDER BY id",
        "SELECT id FROM session_memory_drafts ORDER BY id", "SELECT session_id FROM helm_judgments ORDER BY session_id",
        "SELECT session_id || seq || score FROM turn_scores ORDER BY session_id, seq",
        "SELECT id FROM pause_trials ORDER BY id"}) {
    auto st = (*conn)->prepare(sql, "dump");
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) continue;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      out += st->column_text(0);
      out += '\n';
    }
  }
  return out;
}

TEST(YearLedger, SameOptionsSameRowsAndEveryKindPresent) {
  testing::TempDir dir;
  const auto a = dir / "a.sqlite";
  const auto b = dir / "b.sqlite";
  auto na = bench::write_year_ledger(a, small());
  ASSERT_TRUE(na.has_value()) << na.error().display();
  auto nb = bench::write_year_ledger(b, small());
  ASSERT_TRUE(nb.has_value());
  EXPECT_EQ(dump(a), dump(b));
  auto other = small();
  other.seed = 74;
  ASSERT_TRUE(bench::write_year_ledger(dir / "c.sqlite", other).has_value());
  EXPECT_NE(dump(a), dump(dir / "c.sqlite"));
  // An existing file is never overwritten.
  EXPECT_FALSE(bench::write_year_ledger(a, small()).has_value());

  const auto& n = *na;
  EXPECT_EQ(n.sessions, 6 * 3 + 1);
  EXPECT_EQ(n.events, 6 * 3 * 40 + 25);
  auto pool = open_ledger(a);
  ASSERT_TRUE(pool.has_value());
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  auto& c = **conn;
  using testutil::query_int;
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM agent_sessions"), n.sessions);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM agent_session_events"), n.events);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM decisions"), n.decisions);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM guidance"), n.guidance);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM session_memory_drafts"), n.drafts);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM helm_judgments"), n.judgments);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM turn_scores"), n.turn_scores);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM pause_trials"), n.pause_trials);
  EXPECT_GT(n.decisions, 0);
  EXPECT_GT(n.drafts, 0);
  // No session on a weekend; six working days back from a Tuesday.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM agent_sessions WHERE strftime('%w', started_at) IN ('0','6')"), 0);
  EXPECT_EQ(query_int(c, "SELECT COUNT(DISTINCT substr(started_at, 1, 10)) FROM agent_sessions"), 6);
  EXPECT_EQ(query_int(c, "SELECT MIN(substr(started_at, 1, 10)) = '2026-12-08' FROM agent_sessions"), 1);
  // Summaries from 100 B up, a long tail, the attack session's all 8 KiB.
  EXPECT_EQ(query_int(c, "SELECT MIN(length(json_extract(raw_json, '$.summary'))) >= 100 FROM agent_session_events"), 1);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM agent_session_events WHERE session_id = '" + n.attack_session +
                             "' AND length(json_extract(raw_json, '$.summary')) = 8192"),
            25);
  EXPECT_GT(query_int(c, "SELECT COUNT(*) FROM agent_session_events WHERE session_id <> '" + n.attack_session +
                             "' AND length(json_extract(raw_json, '$.summary')) > 1000"),
            0);

  // Read back through the store: each session's events in time order, a
  // prompt first and a stop last.
  const AgentSessionStore sessions(*pool);
  auto listed = sessions.list_recent_sessions(100);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(static_cast<std::int64_t>(listed->size()), n.sessions);
  for (const auto& s : *listed) {
    auto events = sessions.list_events(s.id);
    ASSERT_TRUE(events.has_value());
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(events->front().kind, protocol::AgentSessionEventKind::kTaskPrompt) << s.id;
    EXPECT_EQ(events->back().kind, protocol::AgentSessionEventKind::kStop) << s.id;
    for (std::size_t i = 1; i < events->size(); ++i) EXPECT_LT((*events)[i - 1].observed_at, (*events)[i].observed_at);
    EXPECT_LE(s.started_at, events->front().observed_at);
  }
}

// More working days add history before the same recent days: a window
// route sees the same window on a longer ledger.
TEST(YearLedger, MoreDaysKeepTheRecentDaysRowForRow) {
  testing::TempDir dir;
  auto longer = small();
  longer.working_days = 4 * small().working_days;
  auto ns = bench::write_year_ledger(dir / "short.sqlite", small());
  ASSERT_TRUE(ns.has_value()) << ns.error().display();
  auto nl = bench::write_year_ledger(dir / "long.sqlite", longer);
  ASSERT_TRUE(nl.has_value()) << nl.error().display();
  EXPECT_EQ(nl->sessions, 4 * 6 * 3 + 1);
  EXPECT_EQ(ns->attack_session, nl->attack_session);

  std::set<std::string> long_rows;
  {
    std::istringstream in(dump(dir / "long.sqlite"));
    for (std::string line; std::getline(in, line);) long_rows.insert(line);
  }
  std::istringstream in(dump(dir / "short.sqlite"));
  int checked = 0;
  for (std::string line; std::getline(in, line); ++checked) {
    EXPECT_TRUE(long_rows.count(line)) << line.substr(0, 120);
  }
  EXPECT_GT(checked, 6 * 3 * 40);
}

}  // namespace
}  // namespace dadid::daemon::store
