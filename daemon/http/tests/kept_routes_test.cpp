// Answers kept between writes to the ledger, over real HTTP on a real
// ledger: a second read is answered from what was kept, byte for byte, and
// the first read after a write has what the write stored.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

class KeptRoutes : public testfix::IntakeServer {
 protected:
  void open_session(const std::string& id) {
    const auto r = post("/sessions", fmt::format(R"({{"id":"{}","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z",)"
                                                 R"("redactionPolicyVersion":"v1"}})",
                                                 id));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void prompt(const std::string& session, int n) {
    const auto r = post("/sessions/" + session + "/events",
                        fmt::format(R"({{"id":"{}-p{}","sessionId":"{}","kind":"task_prompt",)"
                                    R"("observedAt":"2026-03-01T10:00:{:02}.000Z","summary":"prompt {}"}})",
                                    session, n, session, n, n));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void draft(const std::string& session) {
    protocol::SessionMemoryDraft d;
    d.id = "draft_" + session;
    d.session_id = session;
    d.problem = "the flaky test";
    d.redaction_policy_version = "v1";
    d.created_at = "2026-03-01T11:00:00.000Z";
    ASSERT_TRUE(store::DraftStore(*pool_).insert(d));
  }
  void judge(const std::string& session, int score) {
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', 'r', {}, 'B', 0, 0, 0, '[]', "
                    "'2026-03-01T12:00:00.000Z')",
                    session, score));
  }
};

TEST_F(KeptRoutes, KeptUntilTheNextWriteThenReadAgain) {
  start(base_state());
  open_session("s1");
  prompt("s1", 1);
  draft("s1");
  judge("s1", 70);

  // Each route, what a write changes in its answer.
  const std::vector<std::string> targets = {"/sessions/s1/transcript", "/sessions/s1/steering", "/drafts",
                                            "/helm/project-scores",     "/authorship/hosts",     "/authorship/trend",
                                            "/dogfood/next-action"};
  std::vector<std::string> before;
  for (const auto& target : targets) {
    const auto first = get(target);
    ASSERT_EQ(first.status, 200) << target << ": " << first.body;
    const auto reads = state_->kept_answers->reads();
    const auto again = get(target);
    EXPECT_EQ(state_->kept_answers->reads(), reads) << target << " was read again, not kept";
    EXPECT_EQ(again.status, 200) << target;
    EXPECT_EQ(again.headers, first.headers) << target;
    EXPECT_EQ(again.body, first.body) << target;
    before.push_back(first.body);
  }
  EXPECT_GT(state_->kept_answers->kept_bytes(), 0u);

  open_session("s2");
  prompt("s1", 2);
  draft("s2");
  judge("s2", 40);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto after = get(targets[i]);
    ASSERT_EQ(after.status, 200) << targets[i] << ": " << after.body;
    EXPECT_NE(after.body, before[i]) << targets[i] << " still answers what was kept before the write";
  }
  EXPECT_NE(get("/drafts").body.find("draft_s2"), std::string::npos);
  EXPECT_NE(get("/helm/project-scores").body.find(R"("sessionId":"s2")"), std::string::npos);

  // A failure is answered, never kept: the next read tries again.
  const auto missing = get("/sessions/nope/transcript");
  EXPECT_EQ(missing.status, 404);
  const auto reads = state_->kept_answers->reads();
  EXPECT_EQ(get("/sessions/nope/transcript").status, 404);
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);
}

// The stand-up follows from the clock too, through the week's cutoff: what
// was kept answers while as many merged decisions pass the cutoff, and not
// once one has aged out of it.
TEST_F(KeptRoutes, StandupKeptWhileTheSameDecisionsAreRecent) {
  const auto now = std::make_shared<std::string>("2026-03-08T12:00:00.000Z");
  auto s = base_state();
  s.clock = [now] { return *now; };
  start(std::move(s));
  const store::DecisionStore decisions(*pool_);
  const auto decide = [&](const std::string& id, protocol::DecisionStatus status,
                          std::optional<std::string> resolved_at) {
    protocol::Decision d;
    d.id = id;
    d.claim = "claim of " + id;
    d.status = status;
    d.created_at = "2026-03-01T00:00:00.000Z";
    d.resolved_at = std::move(resolved_at);
    ASSERT_TRUE(decisions.insert_if_absent(d));
  };
  decide("ages-out", protocol::DecisionStatus::kMerged, "2026-03-02T12:00:00.000Z");
  decide("never-resolved", protocol::DecisionStatus::kMerged, std::nullopt);
  decide("open", protocol::DecisionStatus::kProposed, std::nullopt);

  const auto first = get("/standup");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"("recentlyShared":2)"), std::string::npos) << first.body;
  const auto reads = state_->kept_answers->reads();
  // Later, with the same decisions within the week: kept.
  for (const char* later : {"2026-03-08T12:00:00.000Z", "2026-03-09T11:59:59.999Z", "2026-03-09T12:00:00.000Z"}) {
    *now = later;
    const auto again = get("/standup");
    EXPECT_EQ(again.body, first.body) << later;
    EXPECT_EQ(state_->kept_answers->reads(), reads) << later << ": read again, not kept";
  }
  // A millisecond on, one has aged out: read afresh, then kept again.
  *now = "2026-03-09T12:00:00.001Z";
  const auto aged = get("/standup");
  ASSERT_EQ(aged.status, 200) << aged.body;
  EXPECT_NE(aged.body.find(R"("recentlyShared":1)"), std::string::npos) << aged.body;
  EXPECT_EQ(aged.body.find(R"("id":"ages-out")"), std::string::npos) << aged.body;
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);
  EXPECT_EQ(get("/standup").body, aged.body);
  EXPECT_EQ(state_->kept_answers->reads(), reads + 1);

  // A write: its decision is in the first read after it.
  decide("just-merged", protocol::DecisionStatus::kMerged, "2026-03-09T12:00:00.000Z");
  const auto written = get("/standup");
  EXPECT_NE(written.body.find(R"("recentlyShared":2)"), std::string::npos) << written.body;
  EXPECT_NE(written.body.find(R"("id":"just-merged")"), std::string::npos) << written.body;

  // Failures are answered every time, never kept: a resolution time that
  // does not parse, and a stored record that does not decode.
  decide("bad-time", protocol::DecisionStatus::kMerged, "last tuesday");
  for (int i = 0; i < 2; ++i) {
    const auto r = get("/standup");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("unparseable resolved_at"), std::string::npos) << r.body;
  }
  sql("DELETE FROM decisions WHERE id = 'bad-time'");
  sql("INSERT INTO decisions (id, status, kind, scope, created_at, raw_json) VALUES ('torn', 'merged', 'other', "
      "'personal', '2026-03-01T00:00:00.000Z', '{\"id\":\"torn\"}')");
  const auto before_failures = state_->kept_answers->reads();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/standup").status, 500);
  EXPECT_EQ(state_->kept_answers->reads(), before_failures + 2);
  sql("DELETE FROM decisions WHERE id = 'torn'");
  EXPECT_EQ(get("/standup").body, written.body);
}

}  // namespace
}  // namespace dadid::daemon::http
