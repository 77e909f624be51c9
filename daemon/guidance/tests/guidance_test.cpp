// The recent list reads the newest cards one at a time and stops once it
// has kept enough; here it is held to the answer of the whole 100-card
// window read first and filtered after, for every mode and limit, over cards
// with equal instants and with the mode's cards on both sides of the window.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "daemon/guidance/guidance.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::guidance {
namespace {

using protocol::Confidence;

class GuidanceRecentTest : public store::testutil::LedgerTest {
 protected:
  // 130 cards, oldest first, in pairs of one instant; within the newest
  // 100 only every seventh is high, past them every card is.
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    protocol::DadidEvent e;
    e.id = "evt";
    e.kind = protocol::DadidEventKind::kGitCommit;
    e.occurred_at = "2026-03-01T08:00:00.000Z";
    e.observed_at = e.occurred_at;
    e.workspace_root = "/w";
    e.repo = "app";
    e.branch = "main";
    e.summary = "work";
    auto r = pool().with_transaction([&](store::Connection& tx) -> Result<void> {
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
      for (int i = 0; i < 130; ++i) {
        protocol::Guidance g;
        g.id = fmt::format("g-{:03}", i);
        g.event_id = e.id;
        g.created_at = fmt::format("2026-03-01T10:{:02}:{:02}.000Z", i / 2 / 60, i / 2 % 60);
        g.dedupe_key = "dedupe-" + g.id;
        g.candidate.rule_id = "rule.test";
        g.candidate.category = "test";
        const bool old = i < 30;
        g.candidate.confidence = old || i % 7 == 0 ? Confidence::kHigh
                                 : i % 2 == 0      ? Confidence::kMedium
                                                   : Confidence::kLow;
        g.candidate.title = "card " + g.id;
        DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // The answer as the whole window gives it.
  std::string whole_window(std::uint64_t wanted, protocol::NudgeMode mode) const {
    auto window = store::GuidanceStore(pool()).list_recent(static_cast<std::int64_t>(kWindow));
    EXPECT_TRUE(window.has_value());
    std::vector<protocol::Guidance> kept;
    for (auto& card : *window) {
      if (kept.size() == wanted) break;
      if (protocol::nudge_mode_keeps(mode, card.candidate.confidence)) kept.push_back(std::move(card));
    }
    return protocol::write_guidance_list(kept);
  }
};

TEST_F(GuidanceRecentTest, SameAnswerAsTheWholeWindow) {
  const Deps deps{pool()};
  const std::vector<std::pair<const char*, protocol::NudgeMode>> modes = {
      {"verbose", protocol::NudgeMode::kVerbose},
      {"balanced", protocol::NudgeMode::kBalanced},
      {"quiet", protocol::NudgeMode::kQuiet}};
  for (const auto& [name, mode] : modes) {
    for (const char* limit : {"", "1", "2", "10", "14", "15", "99", "100", "250"}) {
      SCOPED_TRACE(fmt::format("mode={} limit={}", name, limit));
      const auto answer = recent(deps, {}, RecentQuery{std::string(limit), std::string(name)});
      ASSERT_TRUE(answer.has_value()) << answer.error().display();
      const auto parsed = parse_limit(std::string(limit));
      ASSERT_TRUE(parsed.has_value());
      const std::uint64_t wanted = *parsed == 0 ? kDefaultLimit : std::min<std::uint64_t>(*parsed, kWindow);
      EXPECT_EQ(answer->text, whole_window(wanted, mode));
    }
  }
  // The strict mode finds the 14 high cards of the window and none older.
  const auto quiet = recent(deps, {}, RecentQuery{"100", "quiet"});
  ASSERT_TRUE(quiet.has_value());
  const auto cards = nlohmann::json::parse(quiet->text);
  ASSERT_EQ(cards.size(), 14u);
  EXPECT_EQ(cards.back()["id"], "g-035");
}

TEST_F(GuidanceRecentTest, RefusalsAreInvalidInput) {
  const Deps deps{pool()};
  const auto bad_limit = recent(deps, {}, RecentQuery{"-1", "nonsense"});
  ASSERT_FALSE(bad_limit.has_value());
  EXPECT_EQ(bad_limit.error().kind(), DaemonError::Kind::InvalidInput);
  EXPECT_EQ(bad_limit.error().payload(), "limit must be a non-negative integer");
  const auto bad_mode = recent(deps, {}, RecentQuery{"1", "loud"});
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_EQ(bad_mode.error().payload(), "mode must be one of verbose|high, balanced|medium, quiet|low");
}

}  // namespace
}  // namespace dadid::daemon::guidance
