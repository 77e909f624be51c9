// A session being worked in: its kept tally takes in only the events
// appended since, and the answer is the one a reader with nothing kept
// gives, after appends and after every other kind of change.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dadid_json/codec.hpp"
#include "daemon/dogfood/service.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::dogfood::service {
namespace {

class CarriedTally : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    for (const auto& [id, at] : {std::pair{"s-a", "2026-03-01T09:00:00.000Z"}, {"s-b", "2026-03-01T10:00:00.000Z"}}) {
      protocol::AgentSession s;
      s.id = id;
      s.worktree_path = "/w/app";
      s.agent = protocol::AgentKind::kClaudeCode;
      s.started_at = at;
      s.redaction_policy_version = "v1";
      ASSERT_TRUE(store().upsert_session(s).has_value());
    }
  }
  void event(const std::string& id, const std::string& session_id, const std::string& at, const std::string& summary) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session_id;
    e.kind = protocol::AgentSessionEventKind::kToolCall;
    e.observed_at = at;
    e.summary = summary;
    auto r = store().import_event(e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  store::AgentSessionStore store() const { return store::AgentSessionStore(pool()); }
  std::string answer(SessionTallies* kept) const {
    auto r = next_action_response(store(), std::nullopt, kept);
    return r ? json::write(*r) : "error: " + r.error().display();
  }
};

TEST_F(CarriedTally, AppendsAreCarriedAndEqualTheWholeRead) {
  SessionTallies kept(pool(), 8);
  static constexpr const char* kSteps[] = {"Wrote the design to docs/design.md", "Reviewed the design: three findings",
                                           "working", "Incorporated the review findings", "Wrote the design again"};
  int n = 0;
  for (const char* summary : kSteps) {
    for (const char* session : {"s-a", "s-b"}) {
      ++n;
      event(fmt::format("e{:02}", n), session, fmt::format("2026-03-01T11:00:{:02}.000Z", n), summary);
      ASSERT_EQ(answer(&kept), answer(nullptr)) << n;
      const auto carried = kept.latest(session);
      ASSERT_TRUE(carried.has_value());
      EXPECT_EQ(carried->second.folded, carried->first.events);
      EXPECT_EQ(carried->second.last->id, fmt::format("e{:02}", n));
    }
  }
}

TEST_F(CarriedTally, OnlyAppendsAreCarriedEverythingElseIsReadWhole) {
  event("e1", "s-a", "2026-03-01T11:00:01.000Z", "Reviewed the design: found two issues");
  event("e2", "s-a", "2026-03-01T11:00:02.000Z", "working");
  SessionTallies kept(pool(), 8);
  ASSERT_EQ(answer(&kept), answer(nullptr));
  // A tally planted at the session's mark that holds nothing shows which
  // path is taken: an append is added to it, so the findings are forgotten...
  const auto plant = [&] {
    const auto marks = store().event_marks({"s-a"});
    ASSERT_TRUE(marks.has_value());
    const auto prior = kept.latest("s-a");
    ASSERT_TRUE(prior.has_value());
    kept.keep("s-a", marks->front(),
              SessionTally{protocol::AgentKind::kClaudeCode, {}, marks->front().events, prior->second.last});
  };
  plant();
  event("e3", "s-a", "2026-03-01T11:00:03.000Z", "working on");
  EXPECT_NE(answer(&kept), answer(nullptr));

  // ...while an event stored among those held, an update and a delete are
  // each read whole.
  const auto after_each = [&](const char* step, const std::function<void()>& change) {
    plant();
    change();
    EXPECT_EQ(answer(&kept), answer(nullptr)) << step;
  };
  after_each("an event among the held ones", [&] { event("e1b", "s-a", "2026-03-01T11:00:01.500Z", "working"); });
  after_each("an update", [&] {
    sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'Reviewed the design: one more issue') WHERE id = "
        "'e2'");
  });
  after_each("a delete", [&] { sql("DELETE FROM agent_session_events WHERE id = 'e1b'"); });
}

}  // namespace
}  // namespace dadid::daemon::dogfood::service
