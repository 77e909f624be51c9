// The decision list's own writer against the generic one: the same bytes for
// every shape a stored decision takes; and the list and timeline as read
// from a real ledger, row by row, against the same answers built from the
// whole list held at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/decisions/decision_list.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::decisions {
namespace {

using protocol::Confidence;
using protocol::Decision;
using protocol::DecisionKind;
using protocol::DecisionStatus;
using protocol::EntityKind;
using protocol::MemoryScope;

std::vector<Decision> shapes() {
  std::vector<Decision> out;
  Decision bare;
  bare.id = "d1";
  bare.claim = "Use SQLite";
  bare.created_at = "2026-01-01T00:00:00.000Z";
  out.push_back(bare);

  // Every optional member, with text that needs escaping.
  Decision full = bare;
  full.id = "d\"2\\";
  full.claim = "line\nbreak\ttab \x01 ctrl, quote \" and \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80";
  full.reasoning = "because </script> & \u2028";
  full.kind = DecisionKind::kSecurity;
  full.entities = {{EntityKind::kRepo, "app"}, {EntityKind::kModule, "a/b"}, {EntityKind::kPerson, "\xc3\xa5sa"},
                   {EntityKind::kTool, ""}};
  full.confidence = Confidence::kHigh;
  full.status = DecisionStatus::kSuperseded;
  full.scope = MemoryScope::kWorkspace;
  full.session_id = "s1";
  full.provenance = {"reviewed", "prior:d0", "contradiction"};
  full.superseded_by = "d3";
  full.supersede_reason = "better";
  full.resolution_reason = "";
  full.resolved_at = "2026-01-02T00:00:00.000Z";
  out.push_back(full);

  // Each enum value, and each optional member alone.
  const DecisionKind kinds[] = {DecisionKind::kArchitecture, DecisionKind::kInterface, DecisionKind::kProcess,
                                DecisionKind::kConvention, DecisionKind::kOther};
  const DecisionStatus statuses[] = {DecisionStatus::kProposed, DecisionStatus::kMerged, DecisionStatus::kRejected};
  const Confidence confidences[] = {Confidence::kLow, Confidence::kMedium};
  for (int i = 0; i < 6; ++i) {
    Decision d = bare;
    d.id = "e" + std::to_string(i);
    d.kind = kinds[i % 5];
    d.status = statuses[i % 3];
    d.confidence = confidences[i % 2];
    if (i == 0) d.reasoning = "r";
    if (i == 1) d.session_id = "s";
    if (i == 2) d.superseded_by = "x";
    if (i == 3) d.supersede_reason = "y";
    if (i == 4) d.resolution_reason = "z";
    if (i == 5) d.resolved_at = "t";
    if (i % 2 == 0) d.provenance = {"engaged"};
    out.push_back(d);
  }
  return out;
}

TEST(DecisionList, WrittenAsTheGenericWriterWritesIt) {
  for (const auto& d : shapes()) {
    std::string direct;
    append_with_helm_signal(direct, d);
    EXPECT_EQ(direct, json::write_value(with_helm_signal(d))) << d.id;
  }
}

TEST(DecisionList, OwnObjectWrittenAsTheGenericWriterWritesIt) {
  for (const auto& d : shapes()) {
    std::string direct;
    append_decision(direct, d);
    EXPECT_EQ(direct, json::write_value(protocol::to_value(d))) << d.id;
  }
}


class DecisionListLedgerTest : public store::testutil::LedgerTest {
 protected:
  Deps deps() const { return {store::DecisionStore(pool())}; }

  // Every shape, several sharing one creation instant (ties go by id, and
  // the timeline reverses them), stored in an order unlike either answer's.
  void store_shapes() {
    auto all = shapes();
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i].created_at = "2026-01-0" + std::to_string(i % 3 + 1) + "T00:00:00.000Z";
    }
    std::reverse(all.begin(), all.end());
    for (const auto& d : all) ASSERT_TRUE(store::DecisionStore(pool()).insert_if_absent(d).has_value()) << d.id;
  }

  // The answer as it was built before it was read row by row: the whole
  // list read, filtered, reversed for the timeline, then written.
  std::string held_answer(std::string_view key, const ListFilter& filter, bool reversed) const {
    auto all = store::DecisionStore(pool()).list(filter.status);
    EXPECT_TRUE(all.has_value());
    if (filter.entity) {
      std::erase_if(*all, [&](const Decision& d) {
        return std::none_of(d.entities.begin(), d.entities.end(), [&](const protocol::DecisionEntity& e) {
          return e.kind == filter.entity->first && e.name == filter.entity->second;
        });
      });
    }
    if (reversed) std::reverse(all->begin(), all->end());
    std::string out = "{\"" + std::string(key) + "\":[";
    for (std::size_t i = 0; i < all->size(); ++i) {
      if (i > 0) out += ',';
      append_with_helm_signal(out, (*all)[i]);
    }
    return out + "]}";
  }
};

TEST_F(DecisionListLedgerTest, RowByRowAgreesWithTheWholeList) {
  store_shapes();
  const ListFilter filters[] = {
      {},
      {DecisionStatus::kProposed, std::nullopt},
      {DecisionStatus::kSuperseded, std::nullopt},
      {std::nullopt, std::make_pair(EntityKind::kModule, std::string("a/b"))},
      {std::nullopt, std::make_pair(EntityKind::kTool, std::string())},
      {DecisionStatus::kMerged, std::make_pair(EntityKind::kRepo, std::string("app"))},
      {std::nullopt, std::make_pair(EntityKind::kRepo, std::string("App"))},
  };
  for (const auto& filter : filters) {
    const auto answer = list(deps(), filter);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->text, held_answer("decisions", filter, false)) << filter_key(filter);
  }
  const auto answer = timeline(deps());
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->text, held_answer("timeline", {}, true));
  // The ties really are reversed: d1, e1 and e4 share the oldest instant.
  const auto at = [&](const char* id) { return answer->text.find(std::string("\"id\":\"") + id + "\""); };
  EXPECT_LT(at("e4"), at("e1"));
  EXPECT_LT(at("e1"), at("d1"));
}

TEST_F(DecisionListLedgerTest, ARowThatDoesNotDecodeFailsBothAnswers) {
  store_shapes();
  sql("UPDATE decisions SET raw_json = '{\"id\":' WHERE id = 'e2'");
  for (const auto& answer : {list(deps(), {}), timeline(deps())}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().payload().starts_with("list decisions: ")) << answer.error().payload();
  }
  // A row the status filter leaves out is never read.
  EXPECT_TRUE(list(deps(), {DecisionStatus::kProposed, std::nullopt}).has_value());
}

}  // namespace
}  // namespace dadid::daemon::decisions
