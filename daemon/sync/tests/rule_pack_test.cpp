// Team rules from the workspace's rule pack, in one process: each new id is
// registered once, built-in rules stay in place, a team rule never gives
// guidance, the per-process cap, and a failed fetch leaves the registry as
// it was.

#include <gtest/gtest.h>

#include <algorithm>

#include "dadid_testing/mock_http.hpp"
#include "daemon/rules/pack.hpp"
#include "daemon/sync/rule_pack.hpp"

namespace dadid::daemon::sync::rule_pack {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

protocol::Rule rule(std::string id, std::string category = "team") {
  protocol::Rule r;
  r.id = std::move(id);
  r.category = std::move(category);
  r.title = "t";
  r.when = "w";
  r.then = "then";
  r.version = 1;
  return r;
}

protocol::RulePack pack(std::vector<protocol::Rule> rules) {
  protocol::RulePack p;
  p.id = "pack";
  p.version = 1;
  p.rules = std::move(rules);
  return p;
}

std::shared_ptr<pipeline::SharedRuleRegistry> builtin_registry() {
  rules::RuleRegistry r;
  EXPECT_TRUE(rules::register_builtin_rules(r).has_value());
  return std::make_shared<pipeline::SharedRuleRegistry>(std::move(r));
}

std::vector<std::string> ids_of(const pipeline::SharedRuleRegistry& shared) {
  std::vector<std::string> out;
  for (auto id : shared.registry.ids()) out.emplace_back(id);
  return out;
}

const rules::Rule* find(const pipeline::SharedRuleRegistry& shared, std::string_view id) {
  return shared.registry.find(id);
}

TEST(RulePackPuller, NewIdsOnceBuiltinsKept) {
  auto shared = builtin_registry();
  const auto builtins = ids_of(*shared);
  PullerState state;
  const auto first = pack({rule("team.a"), rule("team.b"), rule("team.a", "other"),
                           rule("process.stage_gate", "hijacked")});
  EXPECT_EQ(register_pack_rules(*shared, first, state), 2u);
  EXPECT_EQ(register_pack_rules(*shared, first, state), 0u);
  auto expected = builtins;
  expected.push_back("team.a");
  expected.push_back("team.b");
  EXPECT_EQ(ids_of(*shared), expected);

  // The built-in rule under that id is still the built-in one.
  const auto* stage_gate = find(*shared, "process.stage_gate");
  ASSERT_NE(stage_gate, nullptr);
  EXPECT_EQ(dynamic_cast<const TeamRule*>(stage_gate), nullptr);
  EXPECT_EQ(stage_gate->category(), rules::make_builtin_rule("process.stage_gate")->category());
  // ... and still answers the events it is for.
  protocol::DadidEvent plan_started;
  plan_started.kind = protocol::DadidEventKind::kManual;
  plan_started.metadata["stage"] = protocol::MetadataValue{std::string("plan")};
  const auto matching = shared->registry.rules_for_event(plan_started);
  EXPECT_NE(std::find(matching.begin(), matching.end(), stage_gate), matching.end());
  // The first category of a repeated id holds.
  EXPECT_EQ(find(*shared, "team.a")->category(), "team");
  EXPECT_EQ(state.team_rules, 2u);
}

TEST(RulePackPuller, TeamRulesNeverGiveGuidance) {
  const TeamRule team("team.any", "security");
  protocol::DadidEvent event;
  event.id = "evt";
  event.kind = protocol::DadidEventKind::kTestRun;
  event.summary = "tests failed: token leaked, review before merge";
  event.changed_paths = {"hooks/sanitizer.py", "sdk/python/x.py"};
  EXPECT_FALSE(team.matches_event(event));
  EXPECT_TRUE(team.query_seeds(event).empty());
  EXPECT_FALSE(team.evaluate(event, {}).has_value());

  auto shared = builtin_registry();
  PullerState state;
  register_pack_rules(*shared, pack({rule("team.any")}), state);
  for (const auto* r : shared->registry.rules_for_event(event)) {
    EXPECT_EQ(dynamic_cast<const TeamRule*>(r), nullptr) << r->id();
  }
}

TEST(RulePackPuller, AtMostAThousandTeamRules) {
  auto shared = builtin_registry();
  std::vector<protocol::Rule> many;
  for (int i = 0; i < 1005; ++i) many.push_back(rule("team." + std::to_string(i)));
  PullerState state;
  EXPECT_EQ(register_pack_rules(*shared, pack(many), state), kTeamRuleCap);
  EXPECT_TRUE(state.cap_warned);
  EXPECT_EQ(register_pack_rules(*shared, pack({rule("team.late")}), state), 0u);
  EXPECT_EQ(shared->registry.size(), rules::kBuiltinRuleIds.size() + kTeamRuleCap);
}

TEST(RulePackPuller, FailedFetchLeavesTheRegistry) {
  std::atomic<int> status{404};
  std::string answer = "{}";
  MockHttpServer mock([&](const RecordedRequest&) { return MockResponse{status.load(), answer}; });
  const SyncClient client(mock.base_url(), "tok", "ws-1");
  auto shared = builtin_registry();
  const auto before = ids_of(*shared);
  PullerState state;
  EXPECT_FALSE(pull_and_register(*shared, client, state));
  status = 200;
  answer = R"({"id":"p","version":1})";  // no rules: not a pack
  EXPECT_FALSE(pull_and_register(*shared, client, state));
  EXPECT_EQ(state.failures_in_a_row, 2);
  EXPECT_EQ(ids_of(*shared), before);

  answer = R"({"id":"p","version":1,"rules":[{"id":"team.x","category":"c","title":"t","description":"d",)"
           R"("when":"w","then":"t","version":1}]})";
  EXPECT_TRUE(pull_and_register(*shared, client, state));
  EXPECT_EQ(state.failures_in_a_row, 0);
  EXPECT_EQ(ids_of(*shared).back(), "team.x");
  ASSERT_EQ(mock.requests().size(), 3u);
  EXPECT_EQ(mock.requests()[0].target, "/workspaces/ws-1/rule-pack");
}

}  // namespace
}  // namespace dadid::daemon::sync::rule_pack
