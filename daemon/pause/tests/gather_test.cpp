// Pause evidence gathering and the slot claim on a real ledger file, with
// "now" fixed: what the engine is handed, the lookback's warnings, and the
// claim's refusals after the evidence was read.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "dadid_json/codec.hpp"
#include "daemon/http/tests/pause_fixture.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::pause {
namespace {

using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;
using store::PauseTriggerKind;

// Every timestamp in these tests is set against this instant, and kToday is its calendar day, so
// results do not depend on when or in which zone they run.
constexpr const char* kNow = "2026-03-10T12:00:00.000Z";
constexpr const char* kToday = "2026-03-10";
constexpr std::int64_t kDay = 86'400;

// Captures what the default logger writes while alive.
class LogCapture {
 public:
  // The current default logger is saved before it is replaced. The sink keeps a reference to out_,
  // so the destructor puts the old logger back while out_ still exists.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level and message are all that is printed, without a time, so a test can compare the start
    // of a line exactly.
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

class PauseEvidence : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Gathering reports the canonical workspace root, so the fixture keeps its own path in that
    // form to compare equal.
    root_ = std::filesystem::canonical(dir_.path()).string();
  }
  // Each call builds a new QuietPasses, so no remembered quiet state carries over from one
  // evaluation to the next.
  Deps deps() const {
    return {pool(), [] { return std::string(kNow); },
            std::make_shared<settle::QuietPasses>(store::LedgerVersion(pool()))};
  }

  void session(const std::string& id, const std::optional<std::string>& worktree) {
    protocol::AgentSession s;
    s.id = id;
    s.worktree_path = worktree;
    s.started_at = "2026-03-10T09:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(store::AgentSessionStore(pool()).upsert_session(s));
  }
  // Ids and seconds come from one counter shared by all sessions, so the third event of a test is
  // "e3" at 10:00:03 whichever session it belongs to. The padding handles two digits, which allows
  // up to 59 events in a test.
  void event(const std::string& session, AgentSessionEventKind kind, std::vector<std::string> files = {},
             std::optional<protocol::AgentDecision> decision = std::nullopt) {
    AgentSessionEvent e;
    e.id = "e" + std::to_string(++events_);
    e.session_id = session;
    e.kind = kind;
    e.observed_at = "2026-03-10T10:00:" + std::string(events_ < 10 ? "0" : "") + std::to_string(events_) + ".000Z";
    e.summary = "Edit";
    e.files_touched = std::move(files);
    e.decision = decision;
    ASSERT_TRUE(store::AgentSessionStore(pool()).import_event(e));
  }
  std::vector<std::string> ids(const std::vector<AgentSessionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  Evidence gather(const std::string& session) {
    auto ev = pause::gather(pool(), session, kToday, kNow);
    // ASSERT cannot be used in a function that returns a value, so a failure is reported here and
    // the test goes on with empty evidence.
    EXPECT_TRUE(ev.has_value()) << (ev ? "" : ev.error().display());
    return ev ? std::move(*ev) : Evidence{};
  }
  // A claim for the shown arm with one more eligible trigger, which the claim records as a
  // discarded trial beside the main one. Tests change the fields they need.
  store::PauseClaim shown_claim(const std::string& session) {
    return {.session_id = session,
            .trigger = PauseTriggerKind::kAcceptRunUnread,
            .arm = store::PauseArm::kShown,
            .touched_paths = {"a.rs"},
            .workspace_root = root_,
            .other_eligible = {PauseTriggerKind::kRepeatedCorrection},
            .now = kNow,
            .local_day = kToday};
  }

  std::string root_;
  int events_ = 0;
};

TEST_F(PauseEvidence, SessionWithoutRowIsJudgedOnItsEvents) {
  session("other", root_);
  session("ghost", root_);
  event("other", AgentSessionEventKind::kToolCall, {"x.rs"});
  event("other", AgentSessionEventKind::kTaskPrompt);  // not behaviour
  event("ghost", AgentSessionEventKind::kUserDecision, {"a.rs"}, protocol::AgentDecision::kAccepted);
  // Events outlive their session row (an import or a deletion that kept them).
  sql("PRAGMA foreign_keys = OFF; DELETE FROM agent_sessions WHERE id = 'ghost'; PRAGMA foreign_keys = ON;");
  // This commit touches the same file and lies within the lookback, so the empty revisions below
  // come from the lost workspace and not from a lack of history.
  ASSERT_TRUE(http::testfix::add_commits(pool(), root_, {{time::unix_secs_of(kNow).value() - kDay, {"a.rs"}}}));

  const auto ev = gather("ghost");
  EXPECT_EQ(ids(ev.session_events), std::vector<std::string>{"e3"});
  // Behaviour is gathered across sessions, so e1 of the other session appears, while the prompt e2
  // is left out.
  EXPECT_EQ(ids(ev.behaviour_history), (std::vector<std::string>{"e1", "e3"}));
  EXPECT_FALSE(ev.workspace_root.has_value());
  EXPECT_TRUE(ev.revisions.empty());
  EXPECT_TRUE(ev.merged_decisions.empty());
  // No budget row was stored, and gathering answers with a zero row for today instead of failing.
  EXPECT_EQ(ev.budget, (store::NudgeBudgetRow{kToday, 0, std::nullopt, ""}));
  EXPECT_TRUE(ev.fired_kinds.empty());
  EXPECT_FALSE(ev.consent);
}

TEST_F(PauseEvidence, LookbackReadsNinetyDaysAndDegradesOverTheCap) {
  const std::int64_t now = time::unix_secs_of(kNow).value();
  const std::string small = root_ + "/small";
  std::filesystem::create_directories(small);
  // The commits lie on both sides of the ninety-day limit: the one 91 days back must be missing
  // below, the one 89 days back must be present.
  ASSERT_TRUE(http::testfix::add_commits(pool(), small,
                       {{now - 91 * kDay, {"a.rs"}}, {now - 89 * kDay, {"a.rs"}}, {now - 1, {"a.rs", "b.rs"}}}, "s"));
  session("within", small);
  event("within", AgentSessionEventKind::kFileTouch, {"a.rs"});
  EXPECT_EQ(gather("within").revisions,
            (std::vector<store::Revision>{{{"a.rs"}, now - 89 * kDay}, {{"a.rs", "b.rs"}, now - 1}}));

  // One commit more than the cap of 20000, all well inside the ninety days, so the count alone
  // makes the lookback fail.
  ASSERT_TRUE(http::testfix::add_commits(pool(), root_, http::testfix::commit_run(now - 30 * kDay, 20'001, {"a.rs"})));
  session("quiet", root_);
  event("quiet", AgentSessionEventKind::kTaskPrompt);
  session("busy", root_);
  for (int i = 0; i < 4; ++i) event("busy", AgentSessionEventKind::kUserDecision, {"a.rs"}, protocol::AgentDecision::kAccepted);

  {
    // The inner scope ends this capture before the next one starts, so the empty log is checked
    // for the quiet session alone.
    LogCapture log;
    const auto ev = gather("quiet");  // touches no file: no lookback at all
    EXPECT_EQ(ev.workspace_root, root_);
    EXPECT_TRUE(ev.revisions.empty());
    EXPECT_EQ(log.text(), "");
  }
  LogCapture log;
  const auto ev = gather("busy");
  EXPECT_TRUE(ev.revisions.empty());
  const std::string text = log.text();
  EXPECT_TRUE(text.starts_with("warning pause: consequence lookback unreadable; unwatched_consequence stays silent "
                               "and the other four triggers are unaffected error=database error: version history "
                               "for " + root_))
      << text;
  EXPECT_NE(text.find("exceeds the 20000-revision cap"), std::string::npos) << text;
  // The newline in the searched text requires the workspace root to be the last field of the log
  // line.
  EXPECT_NE(text.find(" workspace_root=" + root_ + "\n"), std::string::npos) << text;

  // Evaluation goes on without the history: the unread run still fires.
  net::server::Request req;
  EvaluateBody body{"busy"};
  const auto answer = evaluate(deps(), req, body);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const std::string written = json::write(*answer);
  EXPECT_NE(written.find(R"("kind":"accept_run_unread")"), std::string::npos) << written;
}

TEST_F(PauseEvidence, FiredKindsSkipUnknownTokensAndBudgetRowIsToday) {
  // The unknown token sits between two known ones, so reading must step over it rather than stop.
  // The known kinds are expected in a different order from the one they were inserted in.
  for (const auto* kind : {"repeated_correction", "not_a_trigger", "accept_run_unread"}) {
    sql(http::testfix::insert_trial_sql(
        {.session_id = "s1", .trigger_kind = kind, .assigned_at = kNow, .local_day = kToday}));
  }
  // Yesterday's row has a higher count and another pattern, so picking the wrong day would show in
  // each of those fields.
  sql("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES ('2026-03-09', 3, 'p', 'y'), "
      "('2026-03-10', 2, 'q', 't')");
  const auto ev = gather("s1");
  EXPECT_EQ(ev.fired_kinds,
            (std::vector<PauseTriggerKind>{PauseTriggerKind::kAcceptRunUnread, PauseTriggerKind::kRepeatedCorrection}));
  EXPECT_EQ(ev.budget, (store::NudgeBudgetRow{kToday, 2, "q", "t"}));
}

TEST_F(PauseEvidence, ClaimAfterGatheringHoldsTheCapAndTheCeiling) {
  sql("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES ('2026-03-10', 2, NULL, 't')");
  EXPECT_EQ(gather("s1").budget.fired, 2);
  // A nudge confirmed between gathering and the claim spends the last unit.
  sql("UPDATE nudge_budget SET fired = fired + 1 WHERE local_day = '2026-03-10'");
  // The evidence said 2 fired, but the claim reads the count again and finds 3. A refusal leaves
  // no trial row and does not raise the count.
  EXPECT_EQ(claim_slot(pool(), shown_claim("s1")).value(), store::ClaimResult::kBudgetSpent);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pause_trials"), 0);
  EXPECT_EQ(count("SELECT fired FROM nudge_budget WHERE local_day = '2026-03-10'"), 3);

  // A withheld arm spends nothing, so the spent budget does not refuse it.
  auto withheld = shown_claim("s2");
  withheld.arm = store::PauseArm::kWithheld;
  EXPECT_EQ(claim_slot(pool(), withheld).value(), store::ClaimResult::kClaimed);
  // The claimed trigger gets a "pt_" row and the other eligible one a "pd_" row, which sorts
  // first. The refused session s1 has left neither.
  EXPECT_EQ(texts("SELECT id || '|' || assignment FROM pause_trials ORDER BY id"),
            (std::vector<std::string>{"pd_s2_repeated_correction|discarded", "pt_s2_accept_run_unread|withheld"}));

  // Five shown today: the breaker inside the claim refuses, writing nothing.
  sql("UPDATE nudge_budget SET fired = 0");
  // The budget was set back to 0 just before, so these five trials are the sole reason for the
  // refusal. They belong to other sessions, which shows that the ceiling counts the whole day and
  // not one session.
  for (int i = 0; i < 5; ++i) {
    sql(http::testfix::insert_trial_sql(
        {.session_id = "x" + std::to_string(i), .assigned_at = kNow, .local_day = kToday}));
  }
  EXPECT_EQ(claim_slot(pool(), shown_claim("s3")).value(), store::ClaimResult::kCeilingReached);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pause_trials WHERE session_id = 's3'"), 0);
  EXPECT_EQ(count("SELECT fired FROM nudge_budget"), 0);
}

}  // namespace
}  // namespace dadid::daemon::pause
