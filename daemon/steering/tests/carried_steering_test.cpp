// A session being worked in: its kept unfinished analysis takes in only the
// events appended since, and gives what a reader that folds the session
// whole gives, after appends and after every other kind of change.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/steering/steering_reads.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "session_fixture.hpp"

namespace dadid::daemon::steering {
namespace {

using Carried = store::SessionFolds<CarriedSteering>;

class CarriedSteeringReads : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    protocol::AgentSession s;
    s.id = "s1";
    s.started_at = "2026-03-01T10:00:00Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions().upsert_session(s).has_value());
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(pool()); }
  // A reader that keeps answers and carries folds, and one that keeps
  // nothing and folds the session whole every time.
  Deps carrying(std::shared_ptr<Carried> carried) const {
    return Deps{pool(), [] { return std::string("2026-03-01T12:00:00.000Z"); },
                std::make_shared<store::KeptRead<WrittenJson>>(store::LedgerVersion(pool()), 4),
                std::make_shared<store::SessionFolds<WrittenJson>>(4), std::move(carried)};
  }
  Deps whole() const { return carrying(nullptr); }
  static std::string answer(const Deps& d) {
    net::server::Request req;
    req.params = {{"session_id", "s1"}};
    auto r = session_steering(d, req);
    return r ? r->text : "error: " + r.error().display();
  }
  void add(const protocol::AgentSessionEvent& e) { ASSERT_TRUE(sessions().import_event(e).has_value()); }
};

TEST_F(CarriedSteeringReads, AppendedEventByEventEqualsTheWholeFold) {
  const auto events = testing::every_signal_session();
  // From several first reads on: each appended event carried, the answer
  // the whole fold's after each.
  for (const std::size_t first : {std::size_t{1}, std::size_t{5}, events.size() - 1}) {
    sql("DELETE FROM agent_session_events");
    const auto carried = std::make_shared<Carried>(4);
    const auto reader = carrying(carried);
    for (std::size_t i = 0; i < first; ++i) add(events[i]);
    EXPECT_EQ(answer(reader), answer(whole())) << first;
    for (std::size_t i = first; i < events.size(); ++i) {
      add(events[i]);
      ASSERT_EQ(answer(reader), answer(whole())) << first << " then " << i;
      const auto kept = carried->latest("s1");
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->first.events, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(kept->second.last->id, events[i].id);
    }
  }
}

TEST_F(CarriedSteeringReads, OnlyAppendsAreCarriedEverythingElseFoldsWhole) {
  const auto events = testing::every_signal_session();
  for (const auto& e : events) add(e);
  const auto carried = std::make_shared<Carried>(4);
  const auto reader = carrying(carried);
  const auto full = answer(reader);
  EXPECT_EQ(full, answer(whole()));

  // A planted empty fold at the session's mark shows which path is taken:
  // an append is added to it (so the answer is the appended event's alone)...
  const auto plant = [&] {
    const auto marks = sessions().event_marks({"s1"});
    ASSERT_TRUE(marks.has_value());
    const auto kept = carried->latest("s1");
    ASSERT_TRUE(kept.has_value());
    carried->keep("s1", marks->front(), CarriedSteering{std::make_shared<const SessionFold>(), kept->second.last});
  };
  plant();
  protocol::AgentSessionEvent late = events.back();
  late.id = "e-late";
  late.kind = protocol::AgentSessionEventKind::kAssistantMessage;
  late.observed_at = "2026-03-01T11:00:00Z";
  late.summary = "still here";
  add(late);
  EXPECT_NE(answer(reader), answer(whole()));

  // ...while an event stored among those already folded (no rewrite
  // counted: it is no prompt), an update and a delete each fold whole.
  const auto after_each = [&](const char* step, const std::function<void()>& change) {
    plant();
    change();
    EXPECT_EQ(answer(reader), answer(whole())) << step;
  };
  after_each("an event among the folded ones", [&] {
    // After the last prompt, between the failed command and the stop.
    protocol::AgentSessionEvent middle = events[events.size() - 2];
    middle.id = "ez-middle";
    middle.kind = protocol::AgentSessionEventKind::kToolCall;
    middle.summary = "Read: src/other.ts";
    add(middle);
  });
  after_each("an update", [&] {
    sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'fine') WHERE id = 'e1'");
  });
  after_each("a delete", [&] { sql("DELETE FROM agent_session_events WHERE id = 'e-late'"); });
  after_each("a prompt before the last prompt", [&] {
    protocol::AgentSessionEvent p = events[0];
    p.id = "e-early-prompt";
    p.observed_at = "2026-03-01T10:00:00.500Z";
    p.summary = "first, read the docs";
    add(p);
  });
}

}  // namespace
}  // namespace dadid::daemon::steering
