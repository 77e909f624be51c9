/*
 * Drives the threshold store through a ledger fixture and checks how feedback moves a stored
 * value: a dismissal adds 0.05, an acceptance takes 0.05 off, a correction keeps it, and the
 * result stays within 0.3 to 0.9. The fixture's helpers build a new store over the same pool for
 * each call, so state passes between calls only through the whisper_thresholds table, which the
 * tests also seed and read with raw SQL. Later cases cover a transaction owned by the caller, a
 * stored value that is not a number, and threads racing on one row.
 */
#include "daemon/whisper/threshold.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <thread>

#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::whisper {
namespace {

using protocol::SignalClass;
using Kind = WhisperFeedbackKind;

constexpr const char* kNow = "2026-03-01T10:00:00.000Z";

class Thresholds : public store::testutil::LedgerTest {
 protected:
  double apply(Kind kind, SignalClass cls = SignalClass::kPriorSolution, const char* user = "local") {
    auto r = ThresholdStore(pool()).apply(user, cls, kind, kNow);
    EXPECT_TRUE(r) << r.error().display();
    // EXPECT_TRUE does not end the test, so a failed call yields NaN, which compares unequal to
    // everything and fails the caller's check too.
    return r ? *r : std::numeric_limits<double>::quiet_NaN();
  }
  double get(SignalClass cls = SignalClass::kPriorSolution, const char* user = "local") {
    auto r = ThresholdStore(pool()).get(user, cls);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::numeric_limits<double>::quiet_NaN();
  }
};

TEST_F(Thresholds, FreshLedgerReadsTheDefault) {
  for (auto cls : {SignalClass::kConventionDrift, SignalClass::kPriorSolution, SignalClass::kConventionGuidance}) {
    EXPECT_EQ(get(cls, "local"), 0.6);
    EXPECT_EQ(get(cls, "someone"), 0.6);
  }
  // Reading leaves no row behind: the 0.6 stands in for a missing row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM whisper_thresholds"), 0);
}

TEST_F(Thresholds, DismissalsClimbToTheCeiling) {
  EXPECT_DOUBLE_EQ(apply(Kind::kDismiss), 0.65);
  EXPECT_NEAR(apply(Kind::kDismiss), 0.7, 1e-9);
  for (int i = 3; i <= 5; ++i) apply(Kind::kDismiss);
  // Steps three to five pass 0.75, 0.8 and 0.85. Exact comparison works from here on because the
  // clamp yields the bound itself, without the rounding of repeated additions.
  EXPECT_EQ(apply(Kind::kDismiss), 0.9);  // the sixth
  EXPECT_EQ(apply(Kind::kDismiss), 0.9);
  EXPECT_EQ(get(), 0.9);
  // Other classes and users keep their own thresholds.
  EXPECT_EQ(get(SignalClass::kConventionDrift), 0.6);
  EXPECT_EQ(get(SignalClass::kPriorSolution, "other"), 0.6);
  EXPECT_EQ(texts("SELECT user_id || '|' || signal_class || '|' || updated_at FROM whisper_thresholds"),
            std::vector<std::string>{std::string("local|prior_solution|") + kNow});
}

TEST_F(Thresholds, AcceptancesFallToTheFloor) {
  double t = 0;
  for (int i = 1; i <= 5; ++i) t = apply(Kind::kAccept, SignalClass::kConventionDrift);
  EXPECT_NEAR(t, 0.35, 1e-9);
  EXPECT_EQ(apply(Kind::kAccept, SignalClass::kConventionDrift), 0.3);
  EXPECT_EQ(apply(Kind::kAccept, SignalClass::kConventionDrift), 0.3);
}

TEST_F(Thresholds, BoundsClampTheStep) {
  // Both seeds lie outside the bounds, where steps alone cannot bring a threshold. An acceptance
  // on 0.2 gives 0.15, which is raised to 0.3.
  sql("INSERT INTO whisper_thresholds VALUES ('hi', 'prior_solution', 0.95, 'x'), ('lo', 'prior_solution', 0.2, 'x')");
  EXPECT_EQ(apply(Kind::kDismiss, SignalClass::kPriorSolution, "hi"), 0.9);
  sql("UPDATE whisper_thresholds SET threshold = 0.95 WHERE user_id = 'hi'");
  EXPECT_DOUBLE_EQ(apply(Kind::kAccept, SignalClass::kPriorSolution, "hi"), 0.9);  // 0.95 - 0.05
  EXPECT_EQ(apply(Kind::kAccept, SignalClass::kPriorSolution, "lo"), 0.3);

  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // NaN fails every ordered comparison, so a plain clamp would let it through; the expected result
  // is the bound in the direction of the step.
  EXPECT_EQ(next_whisper_threshold(kNaN, Kind::kAccept), 0.3);
  EXPECT_EQ(next_whisper_threshold(kNaN, Kind::kDismiss), 0.9);
}

TEST_F(Thresholds, CorrectWritesTheUnchangedValue) {
  EXPECT_EQ(apply(Kind::kCorrect, SignalClass::kConventionGuidance), 0.6);
  EXPECT_EQ(texts("SELECT signal_class || '|' || threshold FROM whisper_thresholds"),
            std::vector<std::string>{"convention_guidance|0.6"});
}

TEST_F(Thresholds, CallerTransactionDecidesWhetherTheStepSticks) {
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(store::begin_immediate(conn->get()));
  auto r = ThresholdStore::apply_in_tx(conn->get(), "local", SignalClass::kPriorSolution, Kind::kDismiss, kNow);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_DOUBLE_EQ(*r, 0.65);
  store::rollback(conn->get());
  // The rolled-back row is gone, so the read gives the default again although the step had
  // returned 0.65.
  EXPECT_EQ(get(), 0.6);

  auto committed = pool().with_transaction([](store::Connection& tx) {
    return ThresholdStore::apply_in_tx(tx, "local", SignalClass::kPriorSolution, Kind::kDismiss, kNow);
  });
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_DOUBLE_EQ(get(), 0.65);
}

TEST_F(Thresholds, StoredTextIsNotAThreshold) {
  sql("INSERT INTO whisper_thresholds VALUES ('local', 'prior_solution', 'high', 'x')");
  auto r = ThresholdStore(pool()).get("local", SignalClass::kPriorSolution);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database error: threshold get: stored threshold is not a number");
  // The step needs the old value first, so an unreadable row makes it fail instead of restarting
  // from the default.
  EXPECT_FALSE(ThresholdStore(pool()).apply("local", SignalClass::kPriorSolution, Kind::kAccept, kNow));
}

TEST_F(Thresholds, ConcurrentDismissalsNeverLoseAStep) {
  // Five steps from 0.6 end at 0.85, under the ceiling. With seven or more threads the clamp at
  // 0.9 could hide a lost step.
  constexpr int kThreads = 5;
  for (int round = 0; round < 4; ++round) {
    const std::string user = "racer" + std::to_string(round);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread takes its own pooled connection inside apply.
        const ThresholdStore store(pool());
        start.arrive_and_wait();
        auto r = store.apply(user, SignalClass::kPriorSolution, Kind::kDismiss, kNow);
        if (!r) errors[i] = r.error().display();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_NEAR(get(SignalClass::kPriorSolution, user.c_str()), 0.6 + kThreads * 0.05, 1e-9) << user;
  }
}

}  // namespace
}  // namespace dadid::daemon::whisper
