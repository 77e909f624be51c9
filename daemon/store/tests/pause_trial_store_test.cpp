/*
 * Tests how a pause trial claims its slot, spends the daily nudge budget and later gets an
 * outcome. `claim` builds a standard request, `claimed` sends it to the store, and the tests vary
 * single fields before sending. Results are checked through the store's reads and by raw SQL on
 * the pause_trials and nudge_budget tables, since a claim can touch both. A refused claim has to
 * leave both tables as they were.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "daemon/store/pause_trial_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

constexpr const char* kDay = "2026-04-01";

// Sessions differ by argument while the time, day, paths and root are fixed, so two claims with
// the same session and kind compete for one slot.
PauseClaim claim(std::string session, PauseArm arm = PauseArm::kShown,
                 PauseTriggerKind kind = PauseTriggerKind::kAcceptRunUnread) {
  PauseClaim c;
  c.session_id = std::move(session);
  c.trigger = kind;
  c.arm = arm;
  c.touched_paths = {"src/a.cpp", "src/b.cpp"};
  c.workspace_root = "/w/a";
  c.now = "2026-04-01T10:00:00.000Z";
  c.local_day = kDay;
  return c;
}

class PauseTrials : public testutil::LedgerTest {
 protected:
  PauseTrialStore store() const { return PauseTrialStore(pool()); }

  // On a store error the test is marked failed and kSlotTaken is returned as a filler, so a test
  // expecting that result still fails through the EXPECT.
  ClaimResult claimed(const PauseClaim& c) {
    auto r = store().claim_pause_slot(c);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(ClaimResult::kSlotTaken);
  }
  // The inner select yields NULL when the day has no budget row; COALESCE turns that into 0, so a
  // missing row and an unspent one read alike.
  std::int64_t fired() { return count("SELECT COALESCE((SELECT fired FROM nudge_budget WHERE local_day = '" +
                                      std::string(kDay) + "'), 0)"); }
  std::int64_t trials() { return count("SELECT COUNT(*) FROM pause_trials"); }
};

TEST_F(PauseTrials, ClaimWritesTheArmAndItsDiscardsAndSpendsOneUnit) {
  auto c = claim("s1");
  // Other kinds that were eligible at the same moment. Each gets a discarded row of its own beside
  // the claimed trial.
  c.other_eligible = {PauseTriggerKind::kRepeatedCorrection, PauseTriggerKind::kContradictsDecision};
  EXPECT_EQ(claimed(c), ClaimResult::kClaimed);
  // The claimed trial's id starts with pt_ and a discard's with pd_, followed by session and kind.
  // Discards store an empty path list and no workspace root, shown here as "-".
  EXPECT_EQ(texts("SELECT id || ' ' || assignment || ' ' || touched_paths || ' ' || COALESCE(workspace_root, '-') || "
                  "' ' || local_day FROM pause_trials ORDER BY id"),
            (std::vector<std::string>{
                "pd_s1_contradicts_decision discarded [] - 2026-04-01",
                "pd_s1_repeated_correction discarded [] - 2026-04-01",
                R"(pt_s1_accept_run_unread shown ["src/a.cpp","src/b.cpp"] /w/a 2026-04-01)",
            }));
  EXPECT_EQ(fired(), 1);
  // Counts shown trials only: three rows exist for the day, but two of them are discards.
  EXPECT_EQ(store().delivered_count(kDay).value(), 1);

  auto kinds = store().fired_kinds("s1");
  ASSERT_TRUE(kinds.has_value()) << kinds.error().display();
  EXPECT_EQ(*kinds, (std::vector<PauseTriggerKind>{PauseTriggerKind::kAcceptRunUnread,
                                                   PauseTriggerKind::kContradictsDecision,
                                                   PauseTriggerKind::kRepeatedCorrection}));

  // The same session and kind again: slot taken, nothing changes.
  EXPECT_EQ(claimed(claim("s1")), ClaimResult::kSlotTaken);
  // A discarded kind also keeps its slot.
  EXPECT_EQ(claimed(claim("s1", PauseArm::kWithheld, PauseTriggerKind::kRepeatedCorrection)), ClaimResult::kSlotTaken);
  // Neither refused claim added a row or spent a unit, not even the one that asked for a different
  // arm.
  EXPECT_EQ(trials(), 3);
  EXPECT_EQ(fired(), 1);
}

TEST_F(PauseTrials, SpentBudgetRefusesShownButNotWithheld) {
  // Three units fired is a full day's budget, so one more shown claim has to be refused.
  sql(std::string("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES ('") + kDay +
      "', 3, 'proceed', 't')");
  auto c = claim("s1");
  c.other_eligible = {PauseTriggerKind::kPostFailureAccept};
  EXPECT_EQ(claimed(c), ClaimResult::kBudgetSpent);
  // The refusal also drops the discard for the other eligible kind, so that kind's slot stays free
  // for the next claim, which uses it.
  EXPECT_EQ(trials(), 0);
  EXPECT_EQ(fired(), 3);

  // The refused claim did not take the slot, so the same session and kind can be claimed again. A
  // withheld pause is not shown and needs no budget.
  auto w = claim("s1", PauseArm::kWithheld);
  w.other_eligible = {PauseTriggerKind::kPostFailureAccept};
  EXPECT_EQ(claimed(w), ClaimResult::kClaimed);
  EXPECT_EQ(texts("SELECT id || ' ' || assignment FROM pause_trials ORDER BY id"),
            (std::vector<std::string>{"pd_s1_post_failure_accept discarded", "pt_s1_accept_run_unread withheld"}));
  EXPECT_EQ(fired(), 3);
}

TEST_F(PauseTrials, CeilingCountsShownTrialsWhateverTheBudgetRowSays) {
  // Five shown trials are inserted without a budget row. With `fired` at 0 the budget would allow
  // a claim, so the refusal can only come from counting the trials.
  for (int i = 0; i < 5; ++i) {
    sql(fmt::format("INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at, "
                    "local_day) VALUES ('pt_o{0}', 'o{0}', 'accept_run_unread', 'shown', '[]', 't', '{1}')",
                    i, kDay));
  }
  EXPECT_EQ(claimed(claim("s1")), ClaimResult::kCeilingReached);
  EXPECT_EQ(fired(), 0);
  EXPECT_EQ(trials(), 5);
  // The ceiling, like the budget, holds back only shown claims.
  EXPECT_EQ(claimed(claim("s1", PauseArm::kWithheld)), ClaimResult::kClaimed);
  // Another day is not affected.
  auto tomorrow = claim("s2");
  // Both limits are counted by `local_day`; `now` keeps its old value here and does not matter for
  // them.
  tomorrow.local_day = "2026-04-02";
  EXPECT_EQ(claimed(tomorrow), ClaimResult::kClaimed);
}

// Twenty sessions ask at once for three units. If the budget check and the spending were not one
// atomic step, two claims could both see the last unit and both take it.
TEST_F(PauseTrials, ConcurrentShownClaimsNeverSpendMoreThanTheBudget) {
  std::atomic<int> claimed_count{0};
  std::atomic<int> spent_count{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own pool on the same file, so the claims meet in the database and
      // are not queued by a shared pool.
      PauseTrialStore other(LedgerPool::create(path()));
      auto r = other.claim_pause_slot(claim(fmt::format("s{}", i)));
      // A failed ASSERT inside the lambda ends only that thread's work; the counts below would
      // then no longer add up.
      ASSERT_TRUE(r.has_value()) << r.error().display();
      if (*r == ClaimResult::kClaimed) ++claimed_count;
      if (*r == ClaimResult::kBudgetSpent) ++spent_count;
    });
  }
  // All threads must finish before the counters and tables are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed_count.load(), 3);
  // 3 claimed and 17 refused make up all 20, so no claim ended in another result.
  EXPECT_EQ(spent_count.load(), 17);
  EXPECT_EQ(fired(), 3);
  EXPECT_EQ(trials(), 3);
}

TEST_F(PauseTrials, OutcomesSettleOnceExceptUnmeasured) {
  ASSERT_EQ(claimed(claim("a")), ClaimResult::kClaimed);
  ASSERT_EQ(claimed(claim("b", PauseArm::kWithheld)), ClaimResult::kClaimed);
  auto noroot = claim("c", PauseArm::kWithheld);
  // Without a root this trial is left out of the list awaiting an outcome, even though it is
  // unmeasured like b.
  noroot.workspace_root.reset();
  // One hour earlier than a and b, so it falls outside the two most recent trials read at the end.
  noroot.now = "2026-04-01T09:00:00.000Z";
  ASSERT_EQ(claimed(noroot), ClaimResult::kClaimed);

  const auto a = pause_trial_id("a", PauseTriggerKind::kAcceptRunUnread);
  const auto b = pause_trial_id("b", PauseTriggerKind::kAcceptRunUnread);
  const auto c = pause_trial_id("c", PauseTriggerKind::kAcceptRunUnread);
  ASSERT_TRUE(store().record_outcome(a, PauseOutcome::kClean, "t1").has_value());
  // A late outcome for a settled trial is reported as success, so callers need not check first,
  // but the stored outcome and its time stay.
  ASSERT_TRUE(store().record_outcome(a, PauseOutcome::kReworked, "t2").has_value());  // final: unchanged
  ASSERT_TRUE(store().record_outcome(b, PauseOutcome::kUnmeasured, "t1").has_value());
  ASSERT_TRUE(store().record_outcome(c, PauseOutcome::kUnmeasured, "t1").has_value());
  EXPECT_EQ(texts("SELECT id || ' ' || outcome || ' ' || outcome_at FROM pause_trials ORDER BY id"),
            (std::vector<std::string>{a + " clean t1", b + " unmeasured t1", c + " unmeasured t1"}));

  // Only the unmeasured trial with a root is measured again.
  auto awaiting = store().trials_awaiting_outcome(10);
  ASSERT_TRUE(awaiting.has_value()) << awaiting.error().display();
  ASSERT_EQ(awaiting->size(), 1u);
  EXPECT_EQ(awaiting->at(0), (PauseTrialRow{b, "b", "accept_run_unread", "withheld", {"src/a.cpp", "src/b.cpp"},
                                            "/w/a", "2026-04-01T10:00:00.000Z", "unmeasured"}));
  // Unmeasured is not final, so a later measurement replaces it.
  ASSERT_TRUE(store().record_outcome(b, PauseOutcome::kReworked, "t3").has_value());
  EXPECT_EQ(texts("SELECT outcome FROM pause_trials WHERE id = '" + b + "'"), std::vector<std::string>{"reworked"});

  auto tallies = store().outcome_tallies();
  ASSERT_TRUE(tallies.has_value()) << tallies.error().display();
  // Counted by arm and outcome: a is shown and clean, b is withheld and now reworked, c is
  // withheld and still unmeasured.
  EXPECT_EQ(*tallies, (std::vector<OutcomeTally>{
                          {"shown", "clean", 1}, {"withheld", "reworked", 1}, {"withheld", "unmeasured", 1}}));
  auto recent = store().recent_trials(2);
  ASSERT_TRUE(recent.has_value()) << recent.error().display();
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ(recent->at(0).id, b);  // same time as a: id descending
  EXPECT_EQ(recent->at(1).id, a);
}

TEST_F(PauseTrials, RowsAreAppendOnlyAndBadPathsFailTheRead) {
  ASSERT_EQ(claimed(claim("a")), ClaimResult::kClaimed);
  auto c = pool().acquire();
  ASSERT_TRUE(c.has_value());
  // Runs on the connection directly and not through the store, so the refusal comes from the
  // ledger itself and holds for any SQL sent to it.
  auto r = (*c)->exec_script("UPDATE pause_trials SET assignment = 'withheld'", "rewrite arm");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload(), "rewrite arm: pause_trials is append-only: only outcome may be filled in");
  // The claim already filled in the day, so this is a rewrite. Filling an empty day is allowed,
  // which the backfill of undated trials depends on.
  auto day = (*c)->exec_script("UPDATE pause_trials SET local_day = '2026-04-02'", "rewrite day");
  ASSERT_FALSE(day.has_value());
  EXPECT_EQ(day.error().payload(),
            "rewrite day: pause_trials is append-only: local_day may be filled in once, never rewritten");

  // This row is odd in two ways: its paths are not JSON and its kind is not a known token. The two
  // reads below each meet one of them.
  sql("INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at, local_day) "
      "VALUES ('pt_x', 'x', 'someday_kind', 'shown', 'nope', '2026-04-01T11:00:00.000Z', '2026-04-01')");
  // One undecodable row fails the whole read, although the trial of session a is intact; the
  // caller gets an error and not a shortened list.
  auto broken = store().recent_trials(10);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("decode pause trial paths: ")) << broken.error().payload();
  // An unknown kind token is skipped, not an error.
  EXPECT_TRUE(store().fired_kinds("x").value().empty());
}

}  // namespace
}  // namespace dadid::daemon::store
