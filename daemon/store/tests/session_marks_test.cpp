// A session's mark moves with every change to its events, by any writer,
// never comes back to an earlier value while they change, and stays where
// it was through writes to other sessions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/store/session_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

// Checks event_marks as a change detector: equal marks must mean that a session's events were left
// alone. The fixture gives session a two events and session b one, then changes rows with plain
// SQL, so the mark has to follow writes that do not go through the store. One test collects every
// mark of a and compares each new one with all earlier ones; the other covers empty, unknown and
// repeated ids. Sessions are inserted before the events that name them.
class SessionMarks : public testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
        "('a', 'codex', 't', 'v1', '{}'), ('b', 'claude_code', 't', 'v1', '{}')");
    const char* events[][5] = {
        {"e1", "a", "task_prompt", "2026-01-05T00:00:00.000Z", "'human'"},
        {"e2", "a", "tool_call", "2026-01-05T00:00:01.000Z", "NULL"},
        {"e3", "b", "tool_call", "2026-01-05T00:00:02.000Z", "NULL"},
    };
    insert_event_rows(events);
  }
  // Asks for b as well and keeps the front entry, so it relies on marks coming back in the order
  // of the ids asked for. A failed read is reported as a test failure and yields {-1, -1}, which
  // keeps the test running.
  SessionEventsMark mark(const std::string& id) {
    auto marks = AgentSessionStore(pool()).event_marks({id, "b"});
    EXPECT_TRUE(marks.has_value());
    return marks ? marks->front() : SessionEventsMark{-1, -1};
  }
  void event(const std::string& id, const std::string& session, const std::string& kind, const std::string& at) {
    sql("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES ('" + id + "', '" +
        session + "', '" + kind + "', '" + at + "', '{}')");
  }
};

TEST_F(SessionMarks, EveryChangeMovesTheMarkAndNoneComesBack) {
  std::vector<SessionEventsMark> seen{mark("a")};
  EXPECT_EQ(seen.back().events, 2);
  // Compares with every mark so far, not just the last one, so a value that returns after several
  // steps is caught too.
  const auto moved = [&](const char* step) {
    const auto now = mark("a");
    for (const auto& before : seen) EXPECT_NE(now, before) << step;
    seen.push_back(now);
  };
  event("e4", "a", "tool_call", "2026-01-05T00:00:03.000Z");
  moved("an append after the prompt");
  event("e0", "a", "tool_call", "2026-01-05T00:00:00.500Z");
  moved("an insert between the prompt and the tools");
  event("e00", "a", "tool_call", "2026-01-04T00:00:00.000Z");
  moved("an insert before the prompt");
  sql("UPDATE agent_session_events SET raw_json = '{\"x\":1}' WHERE id = 'e2'");
  moved("an update");
  sql("DELETE FROM agent_session_events WHERE id = 'e4'");
  moved("a delete");
  // Session a went 2, 3, 4, 5 events, then 4 after the delete; this insert makes it 5 again. The
  // count alone would repeat an earlier mark, so the rest of the mark has to differ.
  event("e5", "a", "tool_call", "2026-01-05T00:00:05.000Z");
  moved("an insert back to the count before the delete");
  sql("UPDATE agent_session_events SET session_id = 'b' WHERE id = 'e5'");
  moved("an event moved to another session");

  // Writes to the other session and to other tables leave it be.
  const auto before = mark("a");
  event("e6", "b", "task_prompt", "2026-01-05T00:00:06.000Z");
  sql("DELETE FROM agent_session_events WHERE id = 'e3'");
  sql("UPDATE agent_sessions SET branch = 'main' WHERE id = 'a'");
  EXPECT_EQ(mark("a"), before);
}

TEST_F(SessionMarks, SessionsWithoutEvents) {
  sql("DELETE FROM agent_session_events WHERE session_id = 'a'");
  auto marks = AgentSessionStore(pool()).event_marks({"a", "unknown", "b", "a"});
  ASSERT_TRUE(marks.has_value());
  ASSERT_EQ(marks->size(), 4u);
  // An id with no events and an id with no session both read as {0, 0}. The answer has one entry
  // per requested id, in request order, so the repeated a fills a fourth place.
  EXPECT_EQ((*marks)[0], (SessionEventsMark{0, 0}));
  EXPECT_EQ((*marks)[1], (SessionEventsMark{0, 0}));
  EXPECT_EQ((*marks)[2].events, 1);
  EXPECT_EQ((*marks)[3], (*marks)[0]);
  EXPECT_TRUE(AgentSessionStore(pool()).event_marks({})->empty());
}

}  // namespace
}  // namespace dadid::daemon::store
