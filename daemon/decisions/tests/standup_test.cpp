// The stand-up answer over a real ledger against the same answer built the
// generic way (every decision of the two statuses read, a tree built and
// written): the same bytes, with ties in creation time, every status, the
// seven-day edge and text that needs escaping.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/decisions/standup.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::decisions {
namespace {

using protocol::Confidence;
using protocol::Decision;
using protocol::DecisionStatus;

// The "now" of both the answer and the generic rebuild. Seven days before it is
// 2026-03-01T12:00:00.000Z, the edge that the resolution times of m1 and m2 are set around.
constexpr const char* kNow = "2026-03-08T12:00:00.000Z";

class StandupTest : public store::testutil::LedgerTest {
 protected:
  StandupDeps deps() const { return {store::DecisionStore(pool()), [] { return std::string(kNow); }}; }

  // Inserts one decision; the id must not be empty, as its last character is read. Ids ending in
  // '1' also get entities, provenance and reasoning, so the compared bytes cover records with
  // these fields filled and records with them left at their defaults.
  void add(const std::string& id, DecisionStatus status, Confidence confidence, const std::string& created_at,
           std::optional<std::string> resolved_at = std::nullopt) {
    Decision d;
    d.id = id;
    d.claim = "claim of " + id + " with \"quotes\", \\ and \xc3\xa9\n";
    d.status = status;
    d.confidence = confidence;
    d.created_at = created_at;
    d.resolved_at = std::move(resolved_at);
    if (id.back() == '1') {
      d.entities = {{protocol::EntityKind::kRepo, "app"}};
      d.provenance = {"reviewed"};
      d.reasoning = "because";
    }
    ASSERT_TRUE(store::DecisionStore(pool()).insert_if_absent(d).has_value()) << id;
  }

  // What the answer was before it was written straight out: both lists read
  // whole, filtered, and written as a tree.
  std::string generic_answer() const {
    // The reference answer, built from the same ledger with none of the direct writer's code. The
    // expectations in here don't stop the function, so the dereferences after them count on the
    // reads having worked.
    const store::DecisionStore store(pool());
    auto merged = store.list(DecisionStatus::kMerged);
    auto proposed = store.list(DecisionStatus::kProposed);
    EXPECT_TRUE(merged && proposed);
    // Must be given the same instant as the clock in deps(), or the two answers would place the
    // seven-day edge differently.
    auto recent = filter_recently_shared(*merged, kNow);
    EXPECT_TRUE(recent.has_value());
    // Picked from the proposals in the order they were listed, so a low-confidence proposal is in
    // both lists and keeps its relative place.
    std::vector<Decision> unresolved;
    for (const auto& d : *proposed) {
      if (d.confidence == Confidence::kLow) unresolved.push_back(d);
    }
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    const auto records = [](const std::vector<Decision>& ds) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& d : ds) out.push_back(protocol::to_value(d));
      return out;
    };
    // The generic object keeps its keys sorted, so the order of these assignments has no effect on
    // the bytes; the direct writer has to produce that sorted order itself.
    nlohmann::json body = nlohmann::json::object();
    body["counts"] = {{"openProposals", proposed->size()},
                      {"recentlyShared", recent->size()},
                      {"unresolved", unresolved.size()}};
    body["openProposals"] = records(*proposed);
    body["recentlyShared"] = records(*recent);
    body["unresolved"] = records(unresolved);
    return json::write_value(body);
  }
};

// Spelled out as a literal, so the key order and the empty arrays are pinned without help from the
// generic writer.
TEST_F(StandupTest, EmptyLedger) {
  const auto answer = standup(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->text,
            R"({"counts":{"openProposals":0,"recentlyShared":0,"unresolved":0},"openProposals":[],"recentlyShared":[],"unresolved":[]})");
}

TEST_F(StandupTest, SameBytesAsTheTreeOverEveryRow) {
  // Equal creation instants (ties go by id), each status and confidence,
  // merged decisions on both sides of the seven-day edge and unresolved.
  add("p1", DecisionStatus::kProposed, Confidence::kLow, "2026-03-05T00:00:00.000Z");
  add("p2", DecisionStatus::kProposed, Confidence::kLow, "2026-03-05T00:00:00.000Z");
  add("p0", DecisionStatus::kProposed, Confidence::kHigh, "2026-03-05T00:00:00.000Z");
  add("p3", DecisionStatus::kProposed, Confidence::kMedium, "2026-03-01T00:00:00.000Z");
  add("p4", DecisionStatus::kProposed, Confidence::kLow, "2026-03-07T00:00:00.000Z");
  // Resolved exactly seven days before now, which still counts as recent; m2 below is one
  // millisecond older and falls out.
  add("m1", DecisionStatus::kMerged, Confidence::kLow, "2026-03-02T00:00:00.000Z", "2026-03-01T12:00:00.000Z");
  add("m2", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-02T00:00:00.000Z", "2026-03-01T11:59:59.999Z");
  // No resolution time at all. With m2 left out, the expected count of three needs this one beside
  // m1 and m4.
  add("m3", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-03T00:00:00.000Z");
  // 13:00 at +01:00 is 12:00 UTC, the very instant of now, so the offset has to be parsed;
  // compared as text, this time would lie an hour ahead.
  add("m4", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-03T00:00:00.000Z", "2026-03-08T13:00:00+01:00");
  // This one and r1 have low confidence and a resolution within the week, so nothing but their
  // status keeps them out of the three lists.
  add("s1", DecisionStatus::kSuperseded, Confidence::kLow, "2026-03-04T00:00:00.000Z", "2026-03-08T00:00:00.000Z");
  add("r1", DecisionStatus::kRejected, Confidence::kLow, "2026-03-04T00:00:00.000Z", "2026-03-08T00:00:00.000Z");

  const auto answer = standup(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->text, generic_answer());
  const auto body = nlohmann::json::parse(answer->text);
  // Fixed numbers guard against both answers being wrong in the same way: p0 to p4 are open, and
  // p1, p2 and p4 of them have low confidence.
  EXPECT_EQ(body["counts"], nlohmann::json::parse(R"({"openProposals":5,"recentlyShared":3,"unresolved":3})"));
  std::vector<std::string> unresolved;
  for (const auto& d : body["unresolved"]) unresolved.push_back(d["id"]);
  // Newest first: p4 was created on the 7th, while p1 and p2 share an instant on the 5th and so go
  // by ascending id.
  EXPECT_EQ(unresolved, (std::vector<std::string>{"p4", "p1", "p2"}));
}

// One bad resolution time fails the whole answer; the decision is not quietly dropped from the
// list. The message names the decision and quotes the value, and just that prefix is compared
// because the parser's own words follow it.
TEST_F(StandupTest, UnparseableResolutionFailsTheAnswer) {
  add("m1", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-02T00:00:00.000Z", "noon");
  const auto answer = standup(deps(), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().payload().starts_with(R"(decision m1 has unparseable resolved_at "noon": )"))
      << answer.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::decisions
