// The codify step's prompt rows equal the user turns derived from every event.

#include <gtest/gtest.h>

#include <functional>

#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class UserTurnRowRead : public testutil::LedgerTest {
 protected:
  // A bare session row for events to hang on.
  void add_session(const AgentSessionStore& sessions, const std::string& id) {
    protocol::AgentSession s;
    s.id = id;
    s.started_at = "t";
    s.redaction_policy_version = "v";
    ASSERT_TRUE(sessions.upsert_session(s));
  }
};

TEST_F(UserTurnRowRead, SameAsDerivingEveryTurn) {
  const AgentSessionStore sessions(pool());
  add_session(sessions, "s");
  using K = protocol::AgentSessionEventKind;
  const std::vector<std::tuple<std::string, K, std::string>> rows = {
      {"b", K::kTaskPrompt, "2026-03-01T10:00:02.000Z"},   {"a", K::kToolCall, "2026-03-01T10:00:02.000Z"},
      {"c", K::kUserDecision, "2026-03-01T10:00:01.000Z"}, {"d", K::kStop, "2026-03-01T10:00:03.000Z"},
      {"e", K::kTaskPrompt, "2026-03-01T10:00:04.000Z"},   {"f", K::kTaskPrompt, "2026-03-01T10:00:00.000Z"},
  };
  for (const auto& [id, kind, at] : rows) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = "s";
    e.kind = kind;
    e.observed_at = at;
    if (id != "e") e.summary = "say \"" + id + "\" ü";
    if (id == "b") {
      e.authorship = protocol::AuthorshipVerdict{protocol::Authorship::kHuman, true, 1, false,
                                                 protocol::AuthorshipBasis::kDeclaration, protocol::PromptHost::kCodex};
    }
    ASSERT_TRUE(sessions.import_event(e));
  }
  const auto events = sessions.list_events("s").value();
  std::vector<UserTurnRow> want;
  for (const auto& t : turns::derive_all_turns(events)) {
    if (t.role != "user") continue;
    const auto& ev = events[static_cast<std::size_t>(t.seq - 1)];
    want.push_back(UserTurnRow{t.seq, t.kind, t.observed_at, ev.summary, t.authorship});
  }
  ASSERT_EQ(want.size(), 4u);
  const std::vector<std::string> ids = {"none", "s", "none"};
  const auto got = list_user_turn_rows(pool(), ids);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].empty());
  EXPECT_EQ((*got)[1], want);
  EXPECT_TRUE((*got)[2].empty());
}

TEST_F(UserTurnRowRead, CacheFollowsEveryChangeOfASessionsEvents) {
  const AgentSessionStore sessions(pool());
  for (const auto* id : {"a", "b"}) add_session(sessions, id);
  const auto add = [&](const std::string& id, const std::string& session, protocol::AgentSessionEventKind kind,
                       const std::string& at) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session;
    e.kind = kind;
    e.observed_at = at;
    e.summary = "text of " + id;
    ASSERT_TRUE(sessions.import_event(e));
  };
  using K = protocol::AgentSessionEventKind;
  add("p1", "a", K::kTaskPrompt, "2026-03-01T10:00:01.000Z");
  add("p2", "b", K::kTaskPrompt, "2026-03-01T10:00:01.000Z");
  const auto run = [&](const std::string& sql) {
    auto c = pool().acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec_script(sql, "test").has_value());
  };

  // A state that keeps every row, so that each read can be checked whole;
  // it also tells how many rows the last fold was given and whether it
  // started from an earlier state.
  using AllRows = std::vector<UserTurnRow>;
  std::size_t folded = 0;
  bool carried = false;
  UserTurnFoldCache<AllRows> cache([&](const std::string&, const AllRows* before, const UserTurnRow* previous,
                                       std::vector<UserTurnRow> rows) {
    auto out = std::make_shared<AllRows>(before ? *before : AllRows{});
    EXPECT_EQ(before == nullptr, previous == nullptr);
    if (before) {
      EXPECT_EQ(*previous, before->back()) << "the row before is the last one folded";
    }
    folded = rows.size();
    carried = before != nullptr;
    out->insert(out->end(), rows.begin(), rows.end());
    return out;
  });
  const std::vector<std::string> ids = {"a", "b", "none"};
  // Each change is made outside the intake, as another writer or process
  // would; the cached answer must always equal a fresh read.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"first read", [] {}},
      {"unchanged", [] {}},
      {"insert before the prompt", [&] { add("t0", "a", K::kToolCall, "2026-03-01T10:00:00.000Z"); }},
      {"verdict backfilled",
       [&] {
         run("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.authorship', "
             "json('{\"authorship\":\"human\",\"declared\":true,\"ruleVersion\":1,\"assumed\":false,"
             "\"basis\":\"declaration\",\"host\":\"codex\"}')) WHERE id = 'p1'");
       }},
      {"summary rewritten", [&] { run("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'new') "
                                      "WHERE id = 'p2'"); }},
      {"event deleted", [&] { run("DELETE FROM agent_session_events WHERE id = 't0'"); }},
      {"session emptied", [&] { run("DELETE FROM agent_session_events WHERE session_id = 'b'"); }},
      {"user decision appended", [&] { add("p3", "a", K::kUserDecision, "2026-03-01T10:00:02.000Z"); }},
      {"tool call appended after the prompts", [&] { add("t1", "a", K::kToolCall, "2026-03-01T10:00:03.000Z"); }},
      {"prompts appended after output",
       [&] {
         add("p5", "a", K::kTaskPrompt, "2026-03-01T10:00:04.000Z");
         add("t5", "a", K::kToolCall, "2026-03-01T10:00:05.000Z");
         add("p6", "a", K::kUserDecision, "2026-03-01T10:00:05.000Z");
       }},
      // Same time as p3 but a smaller id: it sorts first and moves p3 on.
      {"tool call tied before a prompt", [&] { add("a0", "a", K::kToolCall, "2026-03-01T10:00:02.000Z"); }},
      {"tool call between the prompts", [&] { add("t2", "a", K::kToolCall, "2026-03-01T10:00:01.500Z"); }},
      {"prompt in an emptied session", [&] { add("p4", "b", K::kTaskPrompt, "2026-03-01T09:00:00.000Z"); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    folded = 0;
    carried = false;
    const auto got = cache.read(pool(), ids);
    const auto want = list_user_turn_rows(pool(), ids);
    ASSERT_TRUE(got.has_value() && want.has_value()) << name;
    ASSERT_EQ(got->size(), 3u) << name;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*(*got)[i], (*want)[i]) << name << " session " << ids[i];
    if (name == "user decision appended") {
      EXPECT_TRUE(carried && folded == 1u) << "an appended row is folded alone into the state before it";
    }
    if (name == "prompts appended after output") {
      EXPECT_TRUE(carried && folded == 2u);
    }
  }
  const auto last = cache.read(pool(), ids).value();
  ASSERT_EQ(last[0]->size(), 4u);
  EXPECT_EQ((*last[0])[0].authorship, protocol::Authorship::kHuman);
  EXPECT_EQ((*last[0])[1].seq, 4);
  EXPECT_EQ((*last[0])[3].seq, 7);
  ASSERT_EQ(last[1]->size(), 1u);

  // Output appended after the last prompt keeps what was read: the same rows,
  // not a fresh copy of them.
  add("t3", "a", K::kToolCall, "2026-03-01T10:00:09.000Z");
  add("t4", "b", K::kAssistantMessage, "2026-03-01T10:00:09.000Z");
  const auto again = cache.read(pool(), ids).value();
  EXPECT_EQ(again[0].get(), last[0].get());
  EXPECT_EQ(again[1].get(), last[1].get());
}

// All of a session's events at one time, as from a hook with whole-second
// times: they sort by id, so `_e10` lands before `_e2` and most inserts go
// before rows already read. Past one read piece (256 rows), the cached rows
// equal the user turns derived from every event after each insert.
TEST_F(UserTurnRowRead, OneTimeForEveryEventSortsById) {
  const AgentSessionStore sessions(pool());
  add_session(sessions, "s");
  using AllRows = std::vector<UserTurnRow>;
  UserTurnFoldCache<AllRows> cache(
      [](const std::string&, const AllRows* before, const UserTurnRow*, std::vector<UserTurnRow> rows) {
        auto out = std::make_shared<AllRows>(before ? *before : AllRows{});
        out->insert(out->end(), rows.begin(), rows.end());
        return out;
      });
  const std::vector<std::string> ids = {"s"};
  for (int i = 0; i < 320; ++i) {
    protocol::AgentSessionEvent e;
    e.id = "s_e" + std::to_string(i);
    e.session_id = "s";
    e.kind = i % 3 == 2 ? protocol::AgentSessionEventKind::kToolCall
                        : (i % 5 == 4 ? protocol::AgentSessionEventKind::kUserDecision
                                      : protocol::AgentSessionEventKind::kTaskPrompt);
    e.observed_at = "2026-03-01T10:00:00.000Z";
    e.summary = "prompt " + std::to_string(i % 4);
    ASSERT_TRUE(sessions.import_event(e));
    if (i % 9 != 0 && i != 319) continue;
    const auto events = sessions.list_events("s").value();
    std::vector<UserTurnRow> want;
    for (const auto& t : turns::derive_all_turns(events)) {
      if (t.role != "user") continue;
      want.push_back(UserTurnRow{t.seq, t.kind, t.observed_at, events[static_cast<std::size_t>(t.seq - 1)].summary,
                                 t.authorship});
    }
    const auto got = cache.read(pool(), ids);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(*(*got)[0], want) << "after e" << i;
    const auto fresh = list_user_turn_rows(pool(), ids);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_EQ((*fresh)[0], want) << "after e" << i;
  }
}

// Rows added in steps of every size across block ends hold what one list
// holds, and the rows two of them hold alike at the start are counted right
// whether their blocks are shared, copied or made afresh.
TEST(UserTurnRowBlocks, AddedRowsAndTheSameStartAcrossBlocks) {
  const auto row = [](int i, std::string text = "") {
    return UserTurnRow{i, protocol::AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:00:00.000Z",
                       text.empty() ? "prompt " + std::to_string(i) : text, std::nullopt};
  };
  const std::vector<std::vector<int>> step_sizes = {{0}, {1}, {31}, {32}, {33}, {31, 1, 1}, {5, 40, 0, 30, 64}, {100}};
  for (const auto& steps : step_sizes) {
    std::vector<UserTurnRow> all;
    store::UserTurnRows grown;
    std::vector<store::UserTurnRows> earlier;
    for (const int n : steps) {
      std::vector<UserTurnRow> more;
      for (int i = 0; i < n; ++i) more.push_back(row(static_cast<int>(all.size() + more.size())));
      all.insert(all.end(), more.begin(), more.end());
      earlier.push_back(grown);
      grown = grown.followed_by(std::move(more));
      ASSERT_TRUE(grown == all) << ::testing::PrintToString(steps);
    }
    for (const auto& before : earlier) {
      // What came before is left as it was, and all of it is the same start.
      EXPECT_TRUE(before == std::vector<UserTurnRow>(all.begin(), all.begin() + before.size()));
      EXPECT_EQ(grown.same_start(before), before.size());
      EXPECT_EQ(before.same_start(grown), before.size());
    }
    const store::UserTurnRows fresh(all);
    EXPECT_EQ(fresh.same_start(grown), all.size());
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, all.size() - 1}) {
      if (at >= all.size()) continue;
      auto changed = all;
      changed[at] = row(static_cast<int>(at), "changed");
      EXPECT_EQ(store::UserTurnRows(changed).same_start(grown), at) << ::testing::PrintToString(steps) << " at " << at;
      // A change after rows added later: shared blocks up to it, then row by row.
      const auto added = grown.followed_by({row(-1)});
      EXPECT_EQ(added.same_start(store::UserTurnRows(changed)), at);
    }
  }
}

}  // namespace
}  // namespace dadid::daemon::store
