// The decisions table on a real ledger: inserts, reads, merges, audited
// transitions and supersession, and a merge racing a rejection.

#include "daemon/store/decision_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "daemon/store/audit.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::AuditAction;
using protocol::Decision;
using protocol::DecisionStatus;
using namespace std::chrono_literals;

// The time handed to the audited transitions; it must come back as the decision's resolved_at and
// as the audit row's occurred_at.
constexpr char kAt[] = "2026-05-01T10:00:00.000Z";

// A decision with no resolution fields set, so a test that finds one filled knows the store wrote
// it. The claim is built from the id, which shows whether a second insert replaced the first.
Decision decision(const std::string& id, DecisionStatus status = DecisionStatus::kProposed,
                  const std::string& created_at = "2026-04-01T00:00:00.000Z") {
  Decision d;
  d.id = id;
  d.claim = "Claim of " + id;
  d.status = status;
  d.kind = protocol::DecisionKind::kArchitecture;
  d.scope = protocol::MemoryScope::kWorkspace;
  d.session_id = "s1";
  d.created_at = created_at;
  return d;
}

class Decisions : public testutil::LedgerTest {
 protected:
  DecisionStore store() const { return DecisionStore(pool()); }
  // A failed assertion here ends only this helper, not the calling test, which goes on without the
  // row.
  void add(const Decision& d) { ASSERT_EQ(store().insert_if_absent(d), true); }
  // Reads the decision back from the ledger. A missing row fails the test but yields an empty
  // Decision, so the checks after it still run.
  Decision stored(const std::string& id) {
    auto d = store().get(id);
    EXPECT_TRUE(d.has_value() && d->has_value()) << id;
    return d && *d ? **d : Decision{};
  }
  // Counts audit rows for one decision and one action, which lets a test prove that a refused
  // change left no trace. Both values go into the SQL unescaped.
  std::int64_t audits(const std::string& id, const std::string& action) {
    return count("SELECT COUNT(*) FROM audit WHERE target_id = '" + id + "' AND action = '" + action + "'");
  }
  std::int64_t all_audits() { return count("SELECT COUNT(*) FROM audit"); }
};

TEST_F(Decisions, InsertKeepsAnExistingRowAndGetOfAnUnknownIdIsNone) {
  add(decision("d1", DecisionStatus::kMerged));
  auto again = decision("d1");
  again.claim = "another claim";
  // The second insert differs in both claim and status. It must report false and change neither,
  // or storing the same proposal twice would undo a merge.
  EXPECT_EQ(store().insert_if_absent(again), false);
  EXPECT_EQ(stored("d1").status, DecisionStatus::kMerged);
  EXPECT_EQ(stored("d1").claim, "Claim of d1");
  // The status is kept in a column as well as in the decision's JSON, and the two must agree.
  EXPECT_EQ(texts("SELECT status FROM decisions WHERE id = 'd1'"), std::vector<std::string>{"merged"});
  auto none = store().get("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(Decisions, ListIsNewestFirstWithTiesByIdAndFiltersByStatus) {
  // "b" is inserted before "a" with the same time, so listing a first shows that ties go by id and
  // not by insertion.
  add(decision("b", DecisionStatus::kProposed, "2026-04-02T00:00:00.000Z"));
  add(decision("a", DecisionStatus::kMerged, "2026-04-02T00:00:00.000Z"));
  add(decision("c", DecisionStatus::kProposed, "2026-04-03T00:00:00.000Z"));
  add(decision("d", DecisionStatus::kProposed, "2026-04-01T00:00:00.000Z"));
  auto ids = [](const Result<std::vector<Decision>>& list) {
    std::vector<std::string> out;
    for (const auto& d : list.value()) out.push_back(d.id);
    return out;
  };
  EXPECT_EQ(ids(store().list(std::nullopt)), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ids(store().list(DecisionStatus::kProposed)), (std::vector<std::string>{"c", "b", "d"}));
  EXPECT_TRUE(store().list(DecisionStatus::kRejected).value().empty());

  // Only the JSON is damaged. One undecodable row fails the whole list with an error; it is not
  // skipped, which would hide a decision from the caller.
  sql("UPDATE decisions SET raw_json = '{broken' WHERE id = 'd'");
  auto broken = store().list(std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(broken.error().payload().starts_with("decode decision: ")) << broken.error().payload();
}

TEST_F(Decisions, MergeWritesNoAuditAndOnlyMovesProposedDecisions) {
  add(decision("d1"));
  auto merged = store().merge("d1");
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(merged->status, DecisionStatus::kMerged);
  // A plain merge changes the status alone. Unlike transition_with_audit below, it sets no
  // resolution time and leaves no audit row.
  EXPECT_FALSE(merged->resolved_at.has_value());
  EXPECT_EQ(stored("d1"), *merged);
  EXPECT_EQ(all_audits(), 0);

  // Merging is not idempotent: the second call is refused and its message names the current state.
  auto again = store().merge("d1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(),
            DaemonError::invalid_input("merge: decision d1 is Merged, only Proposed decisions can be merged"));
  auto unknown = store().merge("zz");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), DaemonError::not_found("merge: decision zz"));
}

TEST_F(Decisions, TransitionsStampTheRowWithOneAuditRow) {
  auto with_reason = decision("d1");
  with_reason.resolution_reason = "earlier reason";
  add(with_reason);
  add(decision("d2"));

  // Without a reason the earlier one stays.
  auto merged = store().transition_with_audit("d1", kAt, "user:local", std::nullopt, AuditAction::kDecisionMerged,
                                              DecisionStatus::kMerged);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  // The call passed no reason, and that must not erase the one already on the decision.
  EXPECT_EQ(merged->resolution_reason, "earlier reason");
  EXPECT_EQ(merged->resolved_at, kAt);
  EXPECT_EQ(stored("d1"), *merged);
  EXPECT_EQ(audits("d1", "decision_merged"), 1);

  // Rejecting takes the same path to a final state, here with a reason, which is stored on the
  // decision.
  auto rejected = store().reject_with_audit("d2", kAt, "user:local", "decision record discarded at review");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().display();
  EXPECT_EQ(stored("d2").status, DecisionStatus::kRejected);
  EXPECT_EQ(stored("d2").resolution_reason, "decision record discarded at review");
  EXPECT_EQ(texts("SELECT actor || '|' || occurred_at FROM audit WHERE target_id = 'd2'"),
            std::vector<std::string>{"user:local|2026-05-01T10:00:00.000Z"});

  // Final states refuse and write nothing.
  auto twice = store().reject_with_audit("d1", kAt, "user:local", "why");
  ASSERT_FALSE(twice.has_value());
  // The message gives the state the decision is in and, in parentheses, the action that was asked
  // for.
  EXPECT_EQ(twice.error(), DaemonError::invalid_input("decision d1 is Merged (DecisionRejected), only Proposed "
                                                      "decisions can be transitioned"));
  auto unknown = store().reject_with_audit("zz", kAt, "user:local", std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), DaemonError::not_found("transition: decision zz"));
  EXPECT_EQ(stored("d1"), *merged);
  // One row for the merge of d1 and one for the rejection of d2; the two refused calls added none.
  EXPECT_EQ(all_audits(), 2);
  EXPECT_TRUE(AuditStore(pool()).verify_chain().value().intact);
}

// Superseding touches two decisions in one step: the old one becomes superseded and points at its
// successor, and the successor is inserted. Either all of it is stored, with both audit rows, or
// none of it.
TEST_F(Decisions, SupersessionInsertsTheSuccessorAndChainsTwoAuditRows) {
  add(decision("old", DecisionStatus::kMerged));
  add(decision("prop"));
  auto successor = decision("new", DecisionStatus::kMerged);

  auto refused = store().supersede_with_audit("prop", kAt, "user:local", "better", successor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            DaemonError::invalid_input("decision prop is Proposed, only Merged decisions can be superseded"));
  // The refusal comes with no side effect: the successor must not be left behind without a
  // decision that it replaces.
  EXPECT_FALSE(store().get("new").value().has_value());
  auto unknown = store().supersede_with_audit("zz", kAt, "user:local", "better", successor);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), DaemonError::not_found("resolve: decision zz"));

  // A successor id that exists rolls everything back.
  auto clash = store().supersede_with_audit("old", kAt, "user:local", "better", decision("prop"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(clash.error().payload().starts_with("insert decision: ")) << clash.error().payload();
  EXPECT_EQ(stored("old").status, DecisionStatus::kMerged);
  EXPECT_EQ(stored("prop").status, DecisionStatus::kProposed);
  EXPECT_EQ(all_audits(), 0);

  auto audit_id = store().supersede_with_audit("old", kAt, "user:local", "better", successor);
  ASSERT_TRUE(audit_id.has_value()) << audit_id.error().display();
  const auto old = stored("old");
  EXPECT_EQ(old.status, DecisionStatus::kSuperseded);
  EXPECT_EQ(old.superseded_by, "new");
  EXPECT_EQ(old.supersede_reason, "better");
  EXPECT_EQ(old.resolved_at, kAt);
  EXPECT_EQ(texts("SELECT superseded_by FROM decisions WHERE id = 'old'"), std::vector<std::string>{"new"});
  // The successor is stored just as it was passed in, with no resolution time added.
  EXPECT_EQ(stored("new"), successor);

  const auto rows = texts("SELECT action || '|' || target_id || '|' || id FROM audit ORDER BY sequence");
  ASSERT_EQ(rows.size(), 2u);
  // The successor's row comes first, and its id is the one the call returns.
  EXPECT_EQ(rows[0], "decision_merged|new|" + *audit_id);
  EXPECT_TRUE(rows[0].find("|aud_decision_merged_new_") != std::string::npos) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("decision_superseded|old|aud_decision_superseded_old_")) << rows[1];
  // The second row chains to the first; its id carries that row's hash.
  const auto first_hash = texts("SELECT record_hash FROM audit ORDER BY sequence LIMIT 1").at(0);
  EXPECT_EQ(texts("SELECT prev_record_hash FROM audit ORDER BY sequence DESC LIMIT 1").at(0), first_hash);
  // Ids of audit rows end in the first 8 characters of the previous row's hash, so the second id
  // can be checked against the first row.
  EXPECT_TRUE(rows[1].ends_with("_" + first_hash.substr(0, 8))) << rows[1];
  EXPECT_TRUE(AuditStore(pool()).verify_chain().value().intact);
}

// The merge reads the decision and updates it in a second statement. A
// rejection that commits in between must stay final.
TEST_F(Decisions, AMergeThatReadBeforeARejectionCommittedDoesNotOverwriteIt) {
  add(decision("d1"));
  auto holder = pool().acquire();
  ASSERT_TRUE(holder.has_value());
  // Takes the write lock at once, before any statement. Other connections can still read the last
  // commit but can't write until this one ends.
  testutil::exec(**holder, "BEGIN IMMEDIATE");
  auto merging = std::async(std::launch::async, [&] { return store().merge("d1"); });
  // The merge reads "proposed" from the last commit, then waits for the lock.
  std::this_thread::sleep_for(300ms);
  // Changes the column and the JSON together, as a real rejection would, since decisions are
  // decoded from the JSON. It is written by hand because the lock is held on this connection.
  testutil::exec(**holder, "UPDATE decisions SET status = 'rejected', raw_json = json_set(raw_json, '$.status', "
                           "'rejected') WHERE id = 'd1'");
  testutil::exec(**holder, "COMMIT");
  auto merged = merging.get();
  // The update must take effect only if the decision is still proposed. With a plain update by id,
  // the merge would report success here and turn a final rejection into a merge.
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error(),
            DaemonError::invalid_input("merge: decision d1 is Rejected, only Proposed decisions can be merged"));
  EXPECT_EQ(stored("d1").status, DecisionStatus::kRejected);
}

TEST_F(Decisions, AMergeRacingARejectionHasExactlyOneWinnerMatchingTheAudit) {
  constexpr int kRounds = 12;
  // All decisions are added up front, so inside the rounds the only writers are the lock holder
  // and the two rivals.
  for (int i = 0; i < kRounds; ++i) add(decision("r" + std::to_string(i)));
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Both start while a writer holds the lock, so they contend for it.
    auto holder = pool().acquire();
    ASSERT_TRUE(holder.has_value());
    testutil::exec(**holder, "BEGIN IMMEDIATE");
    auto merging = std::async(std::launch::async, [&] { return store().merge(id); });
    auto rejecting = std::async(std::launch::async,
                                [&] { return store().reject_with_audit(id, kAt, "user:local", "discarded"); });
    // Gives both threads time to reach the lock. Which one gets it first is left open, so the
    // checks below accept either outcome.
    std::this_thread::sleep_for(50ms);
    // Nothing was written under the lock, so letting go by rollback leaves the decision proposed
    // for both of them.
    testutil::exec(**holder, "ROLLBACK");
    const auto merged = merging.get();
    const auto rejected = rejecting.get();
    // Exactly one may succeed. Two successes would mean that one overwrote the other's final
    // state, and two failures that the decision was left unresolved.
    ASSERT_NE(merged.has_value(), rejected.has_value()) << id;
    const auto row = stored(id);
    if (merged) {
      EXPECT_EQ(row.status, DecisionStatus::kMerged) << id;
      // A plain merge writes no audit row, so the proof is the absence of a rejection row: one
      // here would record a rejection that never took hold.
      EXPECT_EQ(audits(id, "decision_rejected"), 0) << id;
    } else {
      EXPECT_EQ(row.status, DecisionStatus::kRejected) << id;
      EXPECT_EQ(audits(id, "decision_rejected"), 1) << id;
      // The losing merge must fail because of the decision's state, not with a database error from
      // waiting for the lock.
      EXPECT_EQ(merged.error().kind(), DaemonError::Kind::InvalidInput) << id;
    }
  }
  // After all the rounds the hash chain must still hold, whichever rejections got their rows in.
  EXPECT_TRUE(AuditStore(pool()).verify_chain().value().intact);
}

}  // namespace
}  // namespace dadid::daemon::store
