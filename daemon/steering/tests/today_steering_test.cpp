// The overview over the newest sessions takes each session's kept fold as
// it is, or carries it over the events appended since, and answers what a
// reader that reads every session whole answers: after appends, after
// every other kind of change, and across a local midnight.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/steering/steering_reads.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"
#include "session_fixture.hpp"

namespace dadid::daemon::steering {
namespace {

using Carried = store::SessionFolds<CarriedSteering>;

class TodaySteeringReads : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    for (const auto& [id, start] : {std::pair{"s1", "2026-03-01T10:00:00Z"}, {"s2", "2026-03-01T09:00:00Z"}}) {
      protocol::AgentSession s;
      s.id = id;
      s.started_at = start;
      s.redaction_policy_version = "v1";
      ASSERT_TRUE(sessions().upsert_session(s).has_value());
    }
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(pool()); }
  // A reader that keeps answers and carries folds, and one that keeps
  // nothing and reads every session whole; both at the clock `now_`.
  Deps carrying(std::shared_ptr<Carried> carried) const {
    return Deps{pool(), [this] { return now_; },
                std::make_shared<store::KeptRead<WrittenJson>>(store::LedgerVersion(pool()), 4),
                std::make_shared<store::SessionFolds<WrittenJson>>(4), std::move(carried)};
  }
  Deps whole() const { return carrying(nullptr); }
  static std::string today(const Deps& d) {
    auto r = steering_today(d, net::server::Request{});
    return r ? r->text : "error: " + r.error().display();
  }
  // Event ids are the ledger's keys: the other session's are told apart.
  void add(protocol::AgentSessionEvent e, const std::string& session = "s1") {
    e.session_id = session;
    if (session != "s1") e.id = session + "-" + e.id;
    ASSERT_TRUE(sessions().import_event(e).has_value());
  }

  std::string now_ = "2026-03-01T12:00:00.000Z";
};

TEST_F(TodaySteeringReads, CarriedEqualsWholeAfterAppendsAndEveryOtherChange) {
  const auto events = testing::every_signal_session();
  const auto carried = std::make_shared<Carried>(8);
  const auto reader = carrying(carried);
  for (std::size_t i = 0; i < 4; ++i) add(events[i], "s2");
  EXPECT_EQ(today(reader), today(whole()));
  for (const auto& e : events) {
    add(e);
    ASSERT_EQ(today(reader), today(whole())) << e.id;
    const auto kept = carried->latest("s1");
    ASSERT_TRUE(kept.has_value() && kept->second.last.has_value());
    EXPECT_EQ(kept->second.last->id, e.id);
  }
  const auto full = today(reader);
  EXPECT_NE(full.find("\"worstSession\":\"s1\""), std::string::npos) << full;

  const auto after = [&](const char* step, const std::function<void()>& change) {
    change();
    EXPECT_EQ(today(reader), today(whole())) << step;
  };
  after("an update", [&] {
    sql("UPDATE agent_session_events SET authorship = 'loop', raw_json = json_set(raw_json, "
        "'$.authorship.authorship', 'loop') WHERE id = 'e1'");
  });
  after("a delete", [&] { sql("DELETE FROM agent_session_events WHERE id = 'e3'"); });
  after("an event among the folded ones", [&] {
    protocol::AgentSessionEvent middle = events[events.size() - 2];
    middle.id = "ez-middle";
    middle.kind = protocol::AgentSessionEventKind::kToolCall;
    add(middle);
  });
  after("a prompt before the last prompt", [&] {
    protocol::AgentSessionEvent p = events[0];
    p.id = "e-early";
    p.observed_at = "2026-03-01T10:00:00.500Z";
    add(p);
  });
  after("the other session appended to", [&] { add(events[4], "s2"); });
}

TEST_F(TodaySteeringReads, PromptsCountOnTheirLocalDayAcrossMidnight) {
  const auto zone = local_day::zone();
  ASSERT_TRUE(zone.has_value()) << zone.error();
  const auto window = local_day::utc_window_of("2026-03-02", *zone);
  ASSERT_TRUE(window.has_value()) << window.error();
  const auto midnight = time::unix_secs_of(window->first);
  ASSERT_TRUE(midnight.has_value());
  const auto shifted = [&](int seconds) { return time::unix_secs_to_rfc3339(*midnight + seconds); };
  const auto carried = std::make_shared<Carried>(8);
  const auto reader = carrying(carried);
  auto events = testing::every_signal_session();
  // Half the prompts before the local midnight, half after, appended one by
  // one, the overview asked on both days after each.
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto e = events[i];
    e.observed_at = shifted(static_cast<int>(i) - static_cast<int>(events.size() / 2));
    add(e);
    for (const int at : {-1, 3600}) {
      now_ = shifted(at);
      ASSERT_EQ(today(reader), today(whole())) << i << " at " << now_;
    }
  }
  now_ = shifted(3600);
  const auto next_day = today(reader);
  now_ = shifted(-1);
  EXPECT_NE(today(reader), next_day);
}

TEST_F(TodaySteeringReads, KeptFoldIsTakenAndCarried) {
  for (const auto& e : testing::every_signal_session()) add(e);
  const auto carried = std::make_shared<Carried>(8);
  const auto reader = carrying(carried);
  EXPECT_EQ(today(reader), today(whole()));

  // A fold planted at the session's mark, with counts no read could give:
  // after a write elsewhere the overview answers from it...
  const auto zone = local_day::zone();
  ASSERT_TRUE(zone.has_value());
  const auto day = local_day::day_of(now_, *zone);
  ASSERT_TRUE(day.has_value());
  const auto kept = carried->latest("s1");
  ASSERT_TRUE(kept.has_value());
  auto planted = kept->second;
  planted.prompt_days = std::make_shared<const PromptDays>(PromptDays{{*day, PromptDayCounts{40, 0, 0}}});
  SessionSteering steady;
  steady.state = SteeringState::kSteady;
  planted.analysed = std::make_shared<const SessionSteering>(steady);
  carried->keep("s1", kept->first, planted);
  sql("CREATE TABLE elsewhere (n INTEGER); INSERT INTO elsewhere VALUES (1)");
  const auto served = today(reader);
  EXPECT_NE(served.find("\"authoredToday\":40"), std::string::npos) << served;
  EXPECT_NE(served.find("\"state\":\"steady\""), std::string::npos) << served;

  // ...and an appended prompt is counted onto the planted counts.
  protocol::AgentSessionEvent late = testing::every_signal_session().front();
  late.id = "e-late";
  late.observed_at = "2026-03-01T11:00:00Z";
  add(late);
  const auto carried_on = today(reader);
  EXPECT_NE(carried_on.find("\"authoredToday\":41"), std::string::npos) << carried_on;
  EXPECT_NE(carried_on, today(whole()));
}

}  // namespace
}  // namespace dadid::daemon::steering
