// Merge and supersede over a real ledger: the answers byte for byte as the
// generic writer writes the same tree, "now" from the clock they are given,
// and each refusal in its own kind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "dadid_json/writer.hpp"
#include "daemon/decisions/decision_moves.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::decisions {
namespace {

using protocol::Decision;
using protocol::DecisionStatus;

// The fixed instant that the fixture's clock returns. It differs from the creation time that
// made() sets, so a row stamped with the wrong one of the two fails the comparisons below.
constexpr const char* kMoveNow = "2031-07-04T05:06:07.089Z";

class DecisionMovesTest : public store::testutil::LedgerTest {
 protected:
  MoveDeps deps() const { return {store::DecisionStore(pool()), [] { return std::string(kMoveNow); }}; }

  // The id goes into the claim, so two decisions never share a text. The quotes and the two-byte
  // UTF-8 letter make the byte comparisons cover escaping as well as layout.
  static Decision made(const std::string& id, DecisionStatus status) {
    Decision d;
    d.id = id;
    d.claim = "claim of " + id + " with \"quotes\" and \xc3\xa9";
    d.status = status;
    d.created_at = "2026-01-01T00:00:00.000Z";
    return d;
  }
  // A failed ASSERT_TRUE returns from this helper only: the test is marked failed, but its body
  // runs on without the row.
  void add(const Decision& d) { ASSERT_TRUE(store::DecisionStore(pool()).insert_if_absent(d).has_value()) << d.id; }
  static net::server::Request naming(const std::string& id) {
    net::server::Request req;
    req.params.emplace_back("id", id);
    return req;
  }
};

TEST_F(DecisionMovesTest, MergeAnswersTheMergedDecisionAsTheGenericWriterDoes) {
  add(made("p1", DecisionStatus::kProposed));
  const auto merged = merge(deps(), naming("p1"));
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  // Built afresh instead of read back from the ledger, so the answer must match the decision as it
  // was added in everything but its status.
  auto expected = made("p1", DecisionStatus::kMerged);
  EXPECT_EQ(merged->text, json::write_value(nlohmann::json{{"merged", protocol::to_value(expected)}}));

  // Again, and an unknown id: the status refuses, the id is not found.
  const auto again = merge(deps(), naming("p1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DaemonError::Kind::PolicyRejected);
  EXPECT_EQ(again.error().payload(), "merge: decision p1 is Merged, only Proposed decisions can be merged");
  const auto unknown = merge(deps(), naming("nope"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), DaemonError::Kind::NotFound);
}

TEST_F(DecisionMovesTest, SupersedeStampsTheClocksNowAndAnswersBothDecisions) {
  add(made("m1", DecisionStatus::kMerged));
  SupersedeBody body{made("s2", DecisionStatus::kMerged), "why"};
  const auto answer = supersede(deps(), naming("m1"), body);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();

  // Read back from the ledger, so the resolution time is checked where it is stored and not just
  // in the answer.
  const auto stored = store::DecisionStore(pool()).get("m1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->resolved_at, std::optional<std::string>(kMoveNow));
  // The successor is expected exactly as it was sent, the superseded decision as it now stands in
  // the ledger. The generic tree sorts its keys, which puts "successor" before "superseded".
  EXPECT_EQ(answer->text, json::write_value(nlohmann::json{{"successor", protocol::to_value(body.successor)},
                                                           {"superseded", protocol::to_value(**stored)}}));
  // One supersede leaves two audit rows, and both carry the clock's time. The decision added at
  // the start contributes none, since inserting straight through the store writes no audit row.
  EXPECT_EQ(texts("SELECT occurred_at FROM audit ORDER BY sequence"),
            (std::vector<std::string>{kMoveNow, kMoveNow}));
}

TEST_F(DecisionMovesTest, SupersedeRefusalsComeInTheirOwnKinds) {
  add(made("m1", DecisionStatus::kMerged));
  add(made("p1", DecisionStatus::kProposed));
  add(made("taken", DecisionStatus::kMerged));
  struct Case {
    std::string id;
    std::string successor;
    std::string reason;
    DaemonError::Kind kind;
  };
  // The first two cases fail on the reason alone, one blank and one 8193 characters long, though
  // m1 could be superseded. The next two fail on the decision named, and the last gets past those
  // checks to the write itself.
  const Case cases[] = {
      {"m1", "s2", " \t", DaemonError::Kind::InvalidInput},
      {"m1", "s2", std::string(8193, 'r'), DaemonError::Kind::InvalidInput},
      {"p1", "s2", "why", DaemonError::Kind::PolicyRejected},
      {"nope", "s2", "why", DaemonError::Kind::NotFound},
      // The successor's id is taken: a failure of ours, its step first.
      {"m1", "taken", "why", DaemonError::Kind::Database},
  };
  // The cases share one ledger and depend on each refusal leaving it alone. If an early case did
  // supersede m1, the last one would be refused for m1's status and not for the taken id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.successor);
    SupersedeBody body{made(c.successor, DecisionStatus::kMerged), c.reason};
    const auto refused = supersede(deps(), naming(c.id), body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind) << refused.error().display();
    if (c.kind == DaemonError::Kind::Database) {
      EXPECT_TRUE(refused.error().payload().starts_with("supersede decision: ")) << refused.error().payload();
    }
  }
  // Counted after the last case too, whose failure comes from the database, so a supersede that
  // fails while writing must leave no audit row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
}

}  // namespace
}  // namespace dadid::daemon::decisions
