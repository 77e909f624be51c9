// Nudge budget and events, codify proposals with their pattern keys, gate
// suppression and share markers, on a real ledger.

#include <gtest/gtest.h>

#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class NudgeBudget : public testutil::LedgerTest {
 protected:
  NudgeBudgetStore n() const { return NudgeBudgetStore(pool()); }
};

// A day without a row reads as zero fired, no pattern and an empty time. The read must not insert
// that row, so the table stays empty.
TEST_F(NudgeBudget, DefaultRowCreatesNothing) {
  EXPECT_EQ(n().get_or_default("2026-03-01").value(), (NudgeBudgetRow{"2026-03-01", 0, std::nullopt, ""}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_budget"), 0);
}

// The nudge is emitted at 23:59 on 1 March and confirmed at 00:01 on 2 March. The unit is charged
// to the day stored with the event, not to the day of the confirmation.
TEST_F(NudgeBudget, ConfirmationSpendsOnceOnTheNudgesOwnDay) {
  ASSERT_TRUE(n().record_emitted("nudge_a", "2026-03-01", "proceed", "2026-03-01T23:59:00.000Z"));
  EXPECT_EQ(n().unconfirmed_count("2026-03-01").value(), 1);
  // An unknown id gives an empty optional, which is distinct from false: false means the nudge
  // exists but nothing was spent.
  EXPECT_EQ(n().confirm_delivery("nudge_x", "t").value(), std::nullopt);
  EXPECT_EQ(n().confirm_delivery("nudge_a", "2026-03-02T00:01:00.000Z").value(), std::optional<bool>(true));
  // Confirming again repeats the first answer and spends nothing: `fired` stays at 1 and the row
  // keeps the time 00:01, not 00:02.
  EXPECT_EQ(n().confirm_delivery("nudge_a", "2026-03-02T00:02:00.000Z").value(), std::optional<bool>(true));
  EXPECT_EQ(n().get_or_default("2026-03-01").value(),
            (NudgeBudgetRow{"2026-03-01", 1, std::string("proceed"), "2026-03-02T00:01:00.000Z"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_budget WHERE local_day = '2026-03-02'"), 0);
  EXPECT_EQ(n().unconfirmed_count("2026-03-01").value(), 0);
}

TEST_F(NudgeBudget, ASpentDayRecordsTheConfirmationWithoutSpending) {
  // Three fired nudges use up the day, so the next confirmation has nothing left to spend.
  sql("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES ('d', 3, 'do it', 'u')");
  ASSERT_TRUE(n().record_emitted("nudge_b", "d", "proceed", "c"));
  EXPECT_EQ(n().confirm_delivery("nudge_b", "now").value(), std::optional<bool>(false));
  // The budget row is untouched, including its last pattern and time, although the confirmation
  // itself was stored.
  EXPECT_EQ(n().get_or_default("d").value(), (NudgeBudgetRow{"d", 3, std::string("do it"), "u"}));
  // `recorded` holds whether a unit was spent and `confirmed_at` whether delivery was confirmed,
  // so a confirmed event may still have `recorded` at 0.
  EXPECT_EQ(count("SELECT recorded FROM nudge_events WHERE id = 'nudge_b'"), 0);
  EXPECT_EQ(texts("SELECT confirmed_at FROM nudge_events"), std::vector<std::string>{"now"});
}

TEST_F(NudgeBudget, RecentEventsNewestFirstThenIdDescending) {
  ASSERT_TRUE(n().record_emitted("nudge_1", "d", "p", "2026-03-01T10:00:00.000Z"));
  ASSERT_TRUE(n().record_emitted("nudge_2", "d", "p", "2026-03-01T10:00:00.000Z"));
  // Has the lowest id but the latest time, so it comes first only if time is compared before id.
  ASSERT_TRUE(n().record_emitted("nudge_0", "d", "p", "2026-03-01T11:00:00.000Z"));
  const auto rows = n().recent_events(10).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "nudge_0");
  EXPECT_EQ(rows[1].id, "nudge_2");
  EXPECT_EQ(write_nudge_event_row(rows[2]),
            R"({"id":"nudge_1","localDay":"d","pattern":"p","createdAt":"2026-03-01T10:00:00.000Z","confirmedAt":null})");
  // A repeated id is an error and does not replace the stored event; the message carries the id.
  const auto dup = n().record_emitted("nudge_1", "d", "p", "t");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().display().starts_with("database error: record nudge_events nudge_1: UNIQUE"));
}

// The key ignores case, punctuation, spacing, word order and repeated words, so rewordings of that
// kind share one proposal row.
TEST(PatternKey, DependsOnlyOnTheWordSet) {
  using codify_proposals::pattern_key;
  const auto base = pattern_key("always run the linter first");
  // The key is 32 lowercase hex digits, whatever the length of the text.
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (const auto* same : {"First, ALWAYS run the linter!!", "the linter: run always first first",
                           "  always   run the linter first  "}) {
    EXPECT_EQ(pattern_key(same), base) << same;
  }
  // Leaving out even a short word such as "the" changes the set and so the key.
  EXPECT_NE(pattern_key("always run linter first"), base);
  // Case folding has to reach beyond ASCII, or É and é would give two keys.
  EXPECT_EQ(pattern_key("ÉCOLE Über"), pattern_key("école über"));
  // Text made only of punctuation has no words and shares its key with the empty text.
  EXPECT_EQ(pattern_key(""), pattern_key("?!"));
}

class Proposals : public testutil::LedgerTest {};

TEST_F(Proposals, ShownAndOutcomes) {
  const CodifyProposalStore c(pool());
  EXPECT_EQ(c.get("k").value(), std::nullopt);
  // An outcome may arrive for a pattern that was never shown. It creates the row with a shown
  // count of 0 and no shown time.
  ASSERT_TRUE(c.set_outcome(CodifyOutcome::kDismissed, "k", "rule", "t1"));
  EXPECT_EQ(c.get("k").value(), (std::optional<CodifyProposalRow>({std::nullopt, 0, std::string("t1"), std::nullopt})));
  ASSERT_TRUE(c.record_shown("j", "rule j", "t2"));
  // Showing the same key again raises the count to 2 and moves the shown time to t3.
  ASSERT_TRUE(c.record_shown("j", "rule j2", "t3"));
  ASSERT_TRUE(c.set_outcome(CodifyOutcome::kAccepted, "j", "rule j3", "t4"));
  EXPECT_EQ(c.get("j").value(), (std::optional<CodifyProposalRow>({std::string("t3"), 2, std::nullopt, std::string("t4")})));
  // Each call stores its rule text over the previous one, so the text from the accepting call is
  // what remains.
  EXPECT_EQ(texts("SELECT rule_text FROM codify_proposals WHERE pattern_key = 'j'"), std::vector<std::string>{"rule j3"});
}

TEST_F(Proposals, GateSuppressionNeverLosesAnAnswer) {
  const GateSuppressionStore g(pool());
  EXPECT_EQ(g.get("s", "d").value(), std::nullopt);
  ASSERT_TRUE(g.mark_answered("s", "d", "t1"));  // no fired row needed
  // Firing after the answer must keep t1; an insert that replaced the row would lose it.
  ASSERT_TRUE(g.mark_fired("s", "d"));
  EXPECT_EQ(g.get("s", "d").value(), (std::optional<GateSuppressionRow>({std::string("t1"), std::nullopt})));
  ASSERT_TRUE(g.mark_fired("s", "e"));
  EXPECT_EQ(g.get("s", "e").value(), (std::optional<GateSuppressionRow>({std::nullopt, std::nullopt})));
}

TEST_F(Proposals, ShareMarkersLiveAndDieWithTheirTransaction) {
  const SharedMemoryStore shared(pool());
  const ShareApprovalStore approvals(pool());
  ASSERT_TRUE(shared.mark_shared("m", "w", "t"));
  EXPECT_TRUE(shared.is_shared("m", "w").value());
  EXPECT_FALSE(shared.is_shared("m", "x").value());
  EXPECT_EQ(approvals.approved_hash("m", "w").value(), std::nullopt);
  sql("INSERT INTO share_approvals (memory_id, workspace_id, approver, approved_at) VALUES ('old', 'w', 'r', 't')");
  // There are two levels of absence: an empty outer optional means no approval, an empty inner one
  // an approval without a hash. `std::in_place` is needed because a plain `nullopt` would empty
  // the outer one.
  EXPECT_EQ(approvals.approved_hash("old", "w").value(), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  {
    // The inner scope ends this handle's life before the stores read through the pool again.
    auto conn = pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(begin_immediate(**conn));
    ASSERT_TRUE(ShareApprovalStore::approve_in_tx(**conn, {"m", "w", "r", "t", std::string("h"), std::nullopt}));
    ASSERT_TRUE(SharedMemoryStore::delete_for_memory_in_tx(**conn, "m"));
    // Undoes both the new approval and the removal of the share marker, as the two checks after
    // the block show.
    rollback(**conn);
  }
  EXPECT_TRUE(shared.is_shared("m", "w").value());
  EXPECT_EQ(approvals.approved_hash("m", "w").value(), std::nullopt);
  auto conn = pool().acquire();
  ASSERT_TRUE(conn.has_value());
  // The same approval as before, now in a transaction that returns success and is therefore
  // committed, so its hash can be read afterwards.
  ASSERT_TRUE(in_immediate_transaction(**conn, [](Connection& tx) -> Result<void> {
    DADID_TRY(ShareApprovalStore::approve_in_tx(tx, {"m", "w", "r", "t", std::string("h"), std::nullopt}));
    return {};
  }));
  EXPECT_EQ(approvals.approved_hash("m", "w").value(), std::optional<std::optional<std::string>>(std::string("h")));
}

}  // namespace
}  // namespace dadid::daemon::store
