// The deliberation score written straight out against the same report
// written as a tree by the generic writer: the same bytes in the short and
// the full form, with session ids that need escaping, and over a real
// ledger through the feature function.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/decisions/deliberation.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::decisions {
namespace {

using protocol::Decision;
using protocol::DecisionStatus;
using protocol::DeliberationReport;

std::string tree(const DeliberationReport& report) { return json::write_value(protocol::to_value(report)); }

std::string direct(const DeliberationReport& report) {
  std::string out;
  append_deliberation(out, report);
  return out;
}

Decision decision(std::string id, std::optional<std::string> session, DecisionStatus status) {
  Decision d;
  d.id = std::move(id);
  d.claim = "claim";
  d.created_at = "2026-03-01T00:00:00.000Z";
  d.session_id = std::move(session);
  d.status = status;
  return d;
}

// Session ids with quotes, control characters, non-ASCII and none at all;
// the engaged, reviewed, reasoned and rejected mixes that move each factor.
std::vector<Decision> awkward_decisions() {
  std::vector<Decision> out;
  out.push_back(decision("a", "s \"one\" \\", DecisionStatus::kMerged));
  out.back().reasoning = "why";
  out.back().resolved_at = "2026-03-02T00:00:00.000Z";
  out.back().resolution_reason = "ok";
  out.back().provenance = {"p1", "p2"};
  out.push_back(decision("b", "\x01\n\x7f caf\xc3\xa9 \xf0\x9f\x98\x80", DecisionStatus::kRejected));
  out.back().resolved_at = "2026-03-02T00:00:00.000Z";
  out.push_back(decision("c", "", DecisionStatus::kProposed));
  out.push_back(decision("d", std::nullopt, DecisionStatus::kSuperseded));
  out.back().superseded_by = "a";
  out.push_back(decision("e", "s \"one\" \\", DecisionStatus::kProposed));
  out.back().provenance = {"p"};
  return out;
}

TEST(DeliberationWriter, SameBytesAsTheTree) {
  const auto decisions = awkward_decisions();
  // Every prefix: none, the short form (too few decisions or sessions), and
  // the full form once three decisions span two sessions.
  for (std::size_t n = 0; n <= decisions.size(); ++n) {
    const std::vector<Decision> some(decisions.begin(), decisions.begin() + static_cast<std::ptrdiff_t>(n));
    const auto report = protocol::reflect(some);
    EXPECT_EQ(direct(report), tree(report)) << n << " decisions";
  }
  EXPECT_TRUE(protocol::reflect(decisions).enough_history);

  // Factors at the ends of their range and between, and texts the
  // reflection itself never writes, with an empty session id.
  DeliberationReport report;
  report.enough_history = true;
  report.score = 0;
  report.factors = protocol::DeliberationFactors{1.0, 0.0, 0.333, 0.001};
  report.decisions = 18'446'744'073'709'551'615ULL;
  report.per_session = {{"", 0, 0, 0}, {"\xff bad", 1, 1, 1}};
  report.reflections = {"", "\"\\\b\t"};
  report.note = "";
  EXPECT_EQ(direct(report), tree(report));
}

class DeliberationTest : public store::testutil::LedgerTest {
 protected:
  DeliberationDeps deps() const { return {store::DecisionStore(pool())}; }
};

TEST_F(DeliberationTest, EmptyLedgerIsTheShortForm) {
  const auto answer = deliberation_score(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->text, tree(protocol::reflect({})));
  EXPECT_EQ(nlohmann::json::parse(answer->text)["enoughHistory"], false);
}

TEST_F(DeliberationTest, SameBytesAsTheTreeOverTheLedger) {
  const store::DecisionStore store(pool());
  for (const auto& d : awkward_decisions()) ASSERT_TRUE(store.insert_if_absent(d).has_value()) << d.id;
  const auto answer = deliberation_score(deps(), {});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const auto all = store.list(std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(answer->text, tree(protocol::reflect(*all)));
  const auto body = nlohmann::json::parse(answer->text);
  EXPECT_EQ(body["enoughHistory"], true);
  EXPECT_EQ(body["perSession"].size(), 3U);
}

TEST_F(DeliberationTest, AFailedReadNamesTheList) {
  sql("DROP TABLE decisions");
  const auto answer = deliberation_score(deps(), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().payload().starts_with("list decisions: ")) << answer.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::decisions
