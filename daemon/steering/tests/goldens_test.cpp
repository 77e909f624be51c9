// The steering analysis and the scored five-factor day of one session that
// raises every signal kind, written through the protocol writer and pinned
// byte for byte.

#include <gtest/gtest.h>

#include <set>

#include "daemon/base/read_file.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/steering/steering.hpp"
#include "session_fixture.hpp"

namespace dadid::daemon::steering {
namespace {

// Trailing line breaks are cut off because the writer's output has none, while the stored file may
// end with one. A file that can't be read fails here and gives an empty string, so the caller's
// comparison fails too.
std::string golden(const std::string& name) {
  auto text = read_file_bytes(std::string(DADID_SOURCE_DIR) + "/daemon/steering/tests/golden/" + name);
  EXPECT_TRUE(text) << name;
  if (!text) return {};
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

TEST(SteeringGolden, SessionSteering) {
  const auto events = testing::every_signal_session();
  const auto turns = turns::derive_all_turns(events);
  const auto got = analyze(turns);
  std::set<SignalKind> kinds;
  // A kind may turn up in signals or in recorded, so both lists feed the set.
  for (const auto& s : got.signals) kinds.insert(s.kind);
  for (const auto& s : got.recorded) kinds.insert(s.kind);
  EXPECT_EQ(kinds.size(), 10u) << "the fixture raises every kind";
  EXPECT_EQ(got.state, SteeringState::kNeedsYou);
  EXPECT_EQ(json::write(got), golden("session_steering.json"));
  // Reading the stored text back catches a compared field that is written but not read.
  EXPECT_EQ(json::read_text<SessionSteering>(golden("session_steering.json")).value(), got);
}

TEST(SteeringGolden, ScoredFiveFactorDay) {
  const auto events = testing::every_signal_session();
  const auto signals = helm_factors::signals::signals_from_events(events);
  ASSERT_TRUE(signals.has_value());
  const auto day = helm_factors::five_factor_day(*signals, 62.5);
  // Stops the test here, since std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<helm_factors::Scored>(day));
  EXPECT_EQ(json::write(std::get<helm_factors::Scored>(day)), golden("five_factor_day.json"));
}

}  // namespace
}  // namespace dadid::daemon::steering
