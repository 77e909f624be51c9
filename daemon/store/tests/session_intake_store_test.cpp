// The codify step's prompt rows equal the user turns derived from every event.

#include <gtest/gtest.h>

#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class UserTurnRows : public testutil::LedgerTest {};

TEST_F(UserTurnRows, SameAsDerivingEveryTurn) {
  const AgentSessionStore sessions(pool());
  protocol::AgentSession s;
  s.id = "s";
  s.started_at = "t";
  s.redaction_policy_version = "v";
  ASSERT_TRUE(sessions.upsert_session(s));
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
    ASSERT_TRUE(sessions.append_event(e));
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

}  // namespace
}  // namespace dadid::daemon::store
