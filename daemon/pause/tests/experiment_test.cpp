// Trial assignment and the self-experiment report.

#include <gtest/gtest.h>

#include "dadid_json/codec.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/pause/experiment.hpp"
#include "daemon/pause/trial.hpp"

namespace dadid::daemon::pause {
namespace {

using K = store::PauseTriggerKind;
using trial::Assignment;

// The expected digest was computed outside this program, so a change to the prefix, separators or
// field order fails here instead of silently moving sessions to another arm.
TEST(PauseTrial, DigestMatchesHashlib) {
  // python3: hashlib.sha256(b"vovudoruded/pause-trial/v1\0sess-1\0accept_run_unread").hexdigest()
  EXPECT_EQ(sha256_hex(trial::assignment_input("sess-1", K::kAcceptRunUnread)),
            "60d5d1f003a6241a51b9955165b86abffed534382c607daecc7a34c12d84b0d2");
  // The length is given because the text contains NUL bytes and would otherwise end at the first:
  // 26 for the prefix, 1, 1 for "s", 1 and 19 for the kind make 48.
  EXPECT_EQ(trial::assignment_input("s", K::kPostFailureAccept),
            std::string("vovudoruded/pause-trial/v1\0s\0post_failure_accept", 48));
  // 0x60 = 96 is divisible by 3; 0x23 = 35 is not.
  EXPECT_EQ(trial::assign("sess-1", K::kAcceptRunUnread, {"src/a.rs"}, true), Assignment::kWithheld);
  EXPECT_EQ(trial::assign("sess-1", K::kRepeatedCorrection, {}, true), Assignment::kShown);
}

TEST(PauseTrial, AlwaysShownCases) {
  // The withheld (session, kind) above, shown whenever a rule says so.
  EXPECT_EQ(trial::assign("sess-1", K::kAcceptRunUnread, {"src/a.rs"}, false), Assignment::kShown);
  // One matching path among several is enough, and the capital P shows that letter case does not
  // matter.
  EXPECT_EQ(trial::assign("sess-1", K::kAcceptRunUnread, {"src/a.rs", "lib/Payment/card.rs"}, true),
            Assignment::kShown);
  // With the digest alone about a third of 200 ids would be withheld, so a rule that stopped
  // applying could hardly pass by luck.
  for (int i = 0; i < 200; ++i) {
    const std::string id = "s" + std::to_string(i);
    EXPECT_EQ(trial::assign(id, K::kContradictsDecision, {"src/a.rs"}, true), Assignment::kShown) << id;
    EXPECT_EQ(trial::assign(id, K::kRepeatedCorrection, {"payment.rs"}, true), Assignment::kShown) << id;
    for (const auto kind : {K::kAcceptRunUnread, K::kUnwatchedConsequence, K::kPostFailureAccept}) {
      EXPECT_EQ(trial::assign(id, kind, {}, false), Assignment::kShown) << id;
    }
  }
}

TEST(PauseTrial, AboutOneInThreeWithheldAndStable) {
  std::size_t withheld = 0;
  constexpr std::size_t kSessions = 100'000;
  for (std::size_t i = 0; i < kSessions; ++i) {
    if (trial::assign("session-" + std::to_string(i), K::kAcceptRunUnread, {}, true) == Assignment::kWithheld) {
      ++withheld;
    }
  }
  // Of the 256 values of a byte, 86 are divisible by three, a share of 0.336, which the bounds
  // enclose. The exact count below gives 0.3349 and also catches a changed digest that happens to
  // keep the share.
  const double share = static_cast<double>(withheld) / kSessions;
  EXPECT_GT(share, 0.32);
  EXPECT_LT(share, 0.35);
  EXPECT_EQ(withheld, 33'490u);  // python3 hashlib over the same ids
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(trial::assign("session-7", K::kAcceptRunUnread, {}, true),
              trial::assign("session-7", K::kAcceptRunUnread, {}, true));
  }
}

store::OutcomeTally tally(std::string arm, std::optional<std::string> outcome, std::int64_t n) {
  return store::OutcomeTally{std::move(arm), std::move(outcome), n};
}

TEST(PauseExperiment, Aggregate) {
  // The shown arm has 3 clean and 1 reworked, so 1 of 4 gives 25 percent. The four withheld trials
  // without an outcome count as pending and in the total of 10, but stay out of withheld_n, which
  // is 2 and not 6.
  const auto e = experiment::aggregate({tally("shown", "clean", 3), tally("shown", "reworked", 1),
                                        tally("withheld", "reworked", 2), tally("withheld", std::nullopt, 4)},
                                       {}, experiment::ConsentState::kGranted);
  EXPECT_EQ(e.paused_n, 4u);
  EXPECT_EQ(e.paused_reworked, 1u);
  EXPECT_EQ(e.paused_rework_rate, 25u);
  EXPECT_EQ(e.withheld_n, 2u);
  EXPECT_EQ(e.withheld_reworked, 2u);
  EXPECT_EQ(e.withheld_rework_rate, 100u);
  EXPECT_EQ(e.pending, 4u);
  EXPECT_EQ(e.unmeasured, 0u);
  EXPECT_EQ(e.unrecognised, 0u);
  EXPECT_EQ(e.sessions_total, 10u);

  struct Rate {
    std::uint64_t n, reworked;
    std::optional<std::uint64_t> rate;
  };
  // Rates are whole percents rounded half up: 1 of 8 is 12.5 and becomes 13. An empty arm has no
  // rate, which differs from the 0 of an arm with nothing reworked.
  for (const auto& r : {Rate{3, 1, 33}, Rate{3, 2, 67}, Rate{8, 1, 13}, Rate{0, 0, std::nullopt}, Rate{1, 0, 0}}) {
    EXPECT_EQ(experiment::rework_rate(r.n, r.reworked), r.rate) << r.n << "/" << r.reworked;
  }

  // "Clean" with a capital (2) and the unknown arm "paused" (1) make three unrecognised, which
  // still count in the total: 2 + 1 + 5 + 1 = 9. Neither they nor the negative count reach
  // paused_n, so the shown arm has no rate.
  const auto odd = experiment::aggregate(
      {tally("shown", "Clean", 2), tally("paused", "clean", 1), tally("withheld", "unmeasured", 5),
       tally("shown", std::nullopt, 1), tally("shown", "clean", -2)},
      {}, experiment::ConsentState::kNotAsked);
  EXPECT_EQ(odd.unrecognised, 3u);
  EXPECT_EQ(odd.unmeasured, 5u);
  EXPECT_EQ(odd.pending, 1u);
  EXPECT_EQ(odd.paused_n, 0u);
  EXPECT_EQ(odd.paused_rework_rate, std::nullopt);
  EXPECT_EQ(odd.sessions_total, 9u);  // a negative count adds nothing
}

TEST(PauseExperiment, SessionsAndJson) {
  auto row = [](std::string session, std::string kind, std::string arm, std::optional<std::string> outcome,
                std::string at) {
    store::PauseTrialRow r;
    // The id is built before session is moved from on the next line; swapping the two would leave
    // it with an unspecified suffix.
    r.id = "pt_" + session;
    r.session_id = std::move(session);
    r.trigger_kind = std::move(kind);
    r.assignment = std::move(arm);
    r.outcome = std::move(outcome);
    r.assigned_at = std::move(at);
    return r;
  };
  // Figures come from the tallies and the session list from the rows, which is why one tally and
  // three rows give sessionsTotal 1 beside three entries. The rows arrive out of order and must
  // leave sorted by assignment time, then by session id, as "a" before "b" on the second day
  // shows.
  const auto e = experiment::aggregate(
      {tally("shown", "reworked", 1)},
      {row("b", "repeated_correction", "shown", "reworked", "2026-03-02T00:00:00.000Z"),
       row("b", "accept_run_unread", "withheld", std::nullopt, "2026-03-01T00:00:00.000Z"),
       row("a", "post_failure_accept", "shown", "clean", "2026-03-02T00:00:00.000Z")},
      experiment::ConsentState::kDeclined);
  EXPECT_EQ(json::write(e),
            R"({"pausedN":1,"pausedReworked":1,"pausedReworkRate":100,"withheldN":0,"withheldReworked":0,)"
            R"("withheldReworkRate":null,"unmeasured":0,"pending":0,"unrecognised":0,"consent":"declined",)"
            R"("sessions":[{"sessionId":"b","triggerKind":"accept_run_unread","assignment":"withheld",)"
            R"("outcome":"pending","assignedAt":"2026-03-01T00:00:00.000Z"},)"
            R"({"sessionId":"a","triggerKind":"post_failure_accept","assignment":"shown","outcome":"clean",)"
            R"("assignedAt":"2026-03-02T00:00:00.000Z"},)"
            R"({"sessionId":"b","triggerKind":"repeated_correction","assignment":"shown","outcome":"reworked",)"
            R"("assignedAt":"2026-03-02T00:00:00.000Z"}],"sessionsTotal":1})");
}

}  // namespace
}  // namespace dadid::daemon::pause
