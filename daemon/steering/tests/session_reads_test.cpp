// A session's steering analysis is kept while its events stay as they were:
// through writes elsewhere it is not read again, and after each kind of
// change to its events the answer is the one a reader with nothing kept
// gives.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/steering/steering_reads.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "session_fixture.hpp"

namespace dadid::daemon::steering {
namespace {

class SessionSteeringReads : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    protocol::AgentSession s;
    s.id = "s1";
    s.started_at = "2026-03-01T10:00:00Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions().upsert_session(s).has_value());
    for (const auto& e : testing::every_signal_session()) ASSERT_TRUE(sessions().import_event(e).has_value());
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(pool()); }
  Deps deps(std::shared_ptr<store::SessionFolds<WrittenJson>> folds) const {
    return Deps{pool(), [] { return std::string("2026-03-01T12:00:00.000Z"); },
                std::make_shared<store::KeptRead<WrittenJson>>(store::LedgerVersion(pool()), 4), std::move(folds)};
  }
  static std::string answer(const Deps& d) {
    net::server::Request req;
    req.params = {{"session_id", "s1"}};
    auto r = session_steering(d, req);
    return r ? r->text : "error: " + r.error().display();
  }
};

TEST_F(SessionSteeringReads, KeptWhileTheSessionIsUnchanged) {
  const auto folds = std::make_shared<store::SessionFolds<WrittenJson>>(4);
  const auto kept = deps(folds);
  const auto same_as_fresh = [&](const char* step) {
    EXPECT_EQ(answer(kept), answer(deps(std::make_shared<store::SessionFolds<WrittenJson>>(4)))) << step;
  };
  const auto first = answer(kept);
  EXPECT_NE(first.find("\"signals\""), std::string::npos) << first;

  // A write elsewhere: the kept analysis is served (here seen by planting a
  // different one at the session's mark).
  sql("CREATE TABLE elsewhere (n INTEGER); INSERT INTO elsewhere VALUES (1)");
  const auto marks = sessions().event_marks({"s1"});
  ASSERT_TRUE(marks.has_value());
  folds->keep("s1", marks->front(), WrittenJson{"planted"});
  EXPECT_EQ(answer(kept), "planted");

  protocol::AgentSessionEvent e;
  e.id = "e-new";
  e.session_id = "s1";
  e.kind = protocol::AgentSessionEventKind::kTaskPrompt;
  e.observed_at = "2026-03-01T11:00:00Z";
  e.summary = "don't change the public API";
  ASSERT_TRUE(sessions().import_event(e).has_value());
  same_as_fresh("an appended prompt");
  sql("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'fine') WHERE id = 'e1'");
  same_as_fresh("an update");
  sql("DELETE FROM agent_session_events WHERE id = 'e-new'");
  same_as_fresh("a delete");
  EXPECT_NE(answer(kept), first);  // the opener's text changed
}

}  // namespace
}  // namespace dadid::daemon::steering
