// The merge guard's audited writes on a real ledger file, where the caller's
// clock matters or threads race: the 300-second window boundary, identical
// evaluations from many threads, evaluations against mode changes, and
// failures that must leave neither the row nor its audit row. (The routes
// over HTTP are tested in daemon/http/tests/merge_guard_routes_test.cpp.)

#include "daemon/pipeline/merge_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/time/time.hpp"
#include "pipeline_fixture.hpp"

namespace dadid::daemon::pipeline {
namespace {

using protocol::MergeGuardMode;

class MergeGuardOps : public store::testutil::LedgerTest {
 protected:
  Pipeline make_pipeline(const store::LedgerPool& pool) const {
    return Pipeline(pool, std::make_shared<SuggestionService>(rules::RuleRegistry{}, provider_, nullptr));
  }
  Result<GuardEvaluation> evaluate(const Pipeline& p, std::string_view now, std::optional<std::int64_t> pr = {}) {
    return p.merge_guard_evaluate_audited("/work/app", "app", "gh_pr_merge", pr, "agent:query", now);
  }
  // Success or the error, without the answer.
  static Result<void> outcome(const Result<GuardEvaluation>& r) {
    DADID_TRY(r);
    return {};
  }
  void expect_chain_intact() {
    auto verdict = store::AuditStore(pool()).verify_chain();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
    EXPECT_TRUE(verdict->intact);
  }

  std::shared_ptr<testutil::FakeProvider> provider_ = std::make_shared<testutil::FakeProvider>();
};

TEST_F(MergeGuardOps, OneRowPerWindowAndTheBoundaryStartsANewOne) {
  auto p = make_pipeline(pool());
  // 10:00:00 UTC is a whole number of 300-second windows since the epoch.
  const std::string before = "2026-03-01T09:59:59.999Z";
  const std::string at = "2026-03-01T10:00:00.000Z";
  const std::string end_of_window = "2026-03-01T10:04:59.999Z";
  const std::int64_t w = *time::unix_secs_of(at) / 300;
  ASSERT_EQ(*time::unix_secs_of(at) % 300, 0);

  for (const auto& now : {before, at, end_of_window}) {
    auto r = evaluate(p, now, 42);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (GuardEvaluation{GuardDecision::kWarn, MergeGuardMode::Advisory}));
  }
  EXPECT_EQ(texts("SELECT dedupe_key || ' ' || created_at FROM merge_guard_evaluations ORDER BY created_at"),
            (std::vector<std::string>{
                fmt::format("/work/app|app|gh_pr_merge|42|warn|{} {}", w - 1, before),
                fmt::format("/work/app|app|gh_pr_merge|42|warn|{} {}", w, at),
            }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action = 'merge_guard_evaluated' AND actor = 'agent:query' AND "
                  "target_id IN (SELECT evaluation_id FROM merge_guard_evaluations)"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 2);
  expect_chain_intact();
}

TEST_F(MergeGuardOps, SixteenIdenticalEvaluationsInOneWindowWriteOneRow) {
  auto p = make_pipeline(pool());
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('merge_guard.mode', 'block', 'x')");
  constexpr int kThreads = 16;
  std::vector<std::optional<Result<GuardEvaluation>>> answers(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      answers[i] = evaluate(p, "2026-03-01T10:01:00.000Z");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a && a->has_value()) << (a ? a->error().display() : "no answer");
    EXPECT_EQ(**a, (GuardEvaluation{GuardDecision::kBlock, MergeGuardMode::Block}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_evaluations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action = 'merge_guard_evaluated'"), 1);
  expect_chain_intact();
}

// The audit chain orders every write; walking it, each evaluation must carry
// the mode the latest change before it set, and each change must record as
// its old mode what the change before it left.
TEST_F(MergeGuardOps, EvaluationsRacingModeChangesSeeOneModeOrTheOther) {
  auto p = make_pipeline(pool());
  constexpr int kChanges = 30;
  constexpr int kEvaluations = 60;
  std::atomic<bool> go{false};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  auto note = [&](const DaemonError& e) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(e.display());
  };
  std::map<std::int64_t, GuardEvaluation> answered;
  // On a loaded machine one thread can run all its writes before the other
  // starts. So the evaluations begin after the first change, and the second
  // change waits (a bounded while) until two evaluations have ended, both
  // after the first change and before the last. The rest race freely.
  std::atomic<bool> first_changed{false};
  std::atomic<int> evaluated{0};
  std::thread changer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kChanges; ++i) {
      const auto mode = i % 2 == 0 ? MergeGuardMode::Block : MergeGuardMode::Advisory;
      if (auto r = p.merge_guard_set_mode_audited(mode, "user:control", "2026-03-01T10:00:00.000Z"); !r) {
        note(r.error());
      }
      if (i == 0) {
        first_changed = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (evaluated.load() < 2 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      // A pause between writes: SQLite's busy wait would otherwise let one
      // thread take the lock again and again, and nothing would interleave.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread evaluator([&] {
    while (!go || !first_changed) std::this_thread::yield();
    // A distinct pull request each time, so every evaluation writes its row.
    for (std::int64_t pr = 1; pr <= kEvaluations; ++pr) {
      auto r = evaluate(p, "2026-03-01T10:00:00.000Z", pr);
      if (r) {
        answered[pr] = *r;
      } else {
        note(r.error());
      }
      evaluated.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  go = true;
  changer.join();
  evaluator.join();
  ASSERT_TRUE(failures.empty()) << failures.front();

  auto conn = pool().acquire();
  ASSERT_TRUE(conn.has_value());
  auto st = (*conn)->prepare(
      "SELECT a.action, c.old_mode, c.new_mode, e.mode, e.decision, e.pr_number FROM audit a "
      "LEFT JOIN merge_guard_mode_changes c ON c.change_id = a.target_id "
      "LEFT JOIN merge_guard_evaluations e ON e.evaluation_id = a.target_id ORDER BY a.sequence",
      "walk");
  ASSERT_TRUE(st.has_value());
  std::string current = "advisory";
  int changes = 0;
  int evaluations = 0;
  int evaluations_between_changes = 0;  // after the first change and before the last
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    if (st->column_text(0) == "merge_guard_mode_changed") {
      ++changes;
      EXPECT_EQ(st->column_text(1), current) << "change " << changes;
      current = st->column_text(2);
    } else {
      ASSERT_EQ(st->column_text(0), "merge_guard_evaluated");
      ++evaluations;
      if (changes > 0 && changes < kChanges) ++evaluations_between_changes;
      const std::int64_t pr = st->column_int64(5);
      EXPECT_EQ(st->column_text(3), current) << "pr " << pr;
      EXPECT_EQ(st->column_text(4), current == "block" ? "block" : "warn");
      const auto& a = answered.at(pr);
      EXPECT_EQ(protocol::merge_guard_mode_token(a.mode), current);
    }
  }
  EXPECT_EQ(changes, kChanges);
  EXPECT_EQ(evaluations, kEvaluations);
  EXPECT_GT(evaluations_between_changes, 0) << "the two threads never interleaved";
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'merge_guard.mode' AND value = '" + current + "'"), 1);
  expect_chain_intact();
}

TEST_F(MergeGuardOps, AFailedAuditAppendLeavesNoRow) {
  auto p = make_pipeline(pool());
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('merge_guard.mode', 'advisory', 'before')");
  sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  const store::BypassRow bypass{
      "mgb_1", "/work/app", "app", "git_merge", std::nullopt, "hotfix", "2026-03-01T10:00:00.000Z"};
  const std::vector<std::pair<std::string, Result<void>>> results = {
      {"evaluate", outcome(evaluate(p, "2026-03-01T10:00:00.000Z"))},
      {"set mode", p.merge_guard_set_mode_audited(MergeGuardMode::Block, "user:control", "2026-03-01T10:00:00.000Z")},
      {"bypass", p.merge_guard_record_bypass_audited(bypass, "user:control")},
  };
  for (const auto& [what, r] : results) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DaemonError::database("insert audit: audit refused"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_evaluations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_mode_changes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_bypasses"), 0);
  EXPECT_EQ(texts("SELECT value || ' ' || updated_at FROM app_settings WHERE key = 'merge_guard.mode'"),
            std::vector<std::string>{"advisory before"});
}

TEST_F(MergeGuardOps, ALockedLedgerIsAMergeGuardTxError) {
  // A second pool on the same file that waits only briefly for the lock.
  store::PoolOptions options;
  options.connection.busy_timeout = std::chrono::milliseconds(50);
  auto impatient = make_pipeline(store::LedgerPool::create(path(), options));
  auto holder = pool().acquire();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(store::begin_immediate(**holder).has_value());

  const store::BypassRow bypass{"mgb_1", "/work/app", "app", "git_merge", 7, "hotfix", "2026-03-01T10:00:00.000Z"};
  const std::vector<std::pair<std::string, Result<void>>> results = {
      {"evaluate", outcome(evaluate(impatient, "2026-03-01T10:00:00.000Z"))},
      {"set mode", impatient.merge_guard_set_mode_audited(MergeGuardMode::Off, "user:control", "x")},
      {"bypass", impatient.merge_guard_record_bypass_audited(bypass, "user:control")},
  };
  for (const auto& [what, r] : results) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "database error: merge-guard tx: database is locked");
  }
  store::rollback(**holder);
}

}  // namespace
}  // namespace dadid::daemon::pipeline
