#pragma once

// The rule-pack puller: every poll interval it fetches the workspace's rule
// pack and registers each rule it has not seen as a team rule. A team rule is
// a placeholder: listed under its id and category, it matches no event, asks
// for no memories and gives no guidance. Rules already registered (built-in
// or from an earlier pack) are kept as they are. Failed fetches back off as
// the uploader does; at most 1,000 team rules per process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dadid_protocol/rule.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/pipeline/suggestion.hpp"
#include "daemon/rules/helpers.hpp"
#include "daemon/sync/client.hpp"

namespace dadid::daemon::sync::rule_pack {

inline constexpr std::size_t kTeamRuleCap = 1000;

class TeamRule final : public rules::Rule {
 public:
  TeamRule(std::string id, std::string category) : id_(std::move(id)), category_(std::move(category)) {}

  std::string_view id() const override { return id_; }
  std::string_view category() const override { return category_; }
  bool matches_event(const protocol::DadidEvent&) const override { return false; }
  std::vector<std::string> query_seeds(const protocol::DadidEvent&) const override { return {}; }
  std::optional<protocol::GuidanceCandidate> evaluate(const protocol::DadidEvent&, rules::Hits) const override {
    return std::nullopt;
  }

 private:
  std::string id_;
  std::string category_;
};

// What the puller keeps between steps.
struct PullerState {
  std::size_t team_rules = 0;
  bool cap_warned = false;
  std::int64_t failures_in_a_row = 0;
};

// Registers the pack's unseen rules, in pack order, under the registry's
// write lock; returns how many were added.
std::size_t register_pack_rules(pipeline::SharedRuleRegistry& registry, const protocol::RulePack& pack,
                                PullerState& state);

// One fetch (no lock held) and, when it worked, the registration. False
// when the fetch failed; the registry is then untouched.
bool pull_and_register(pipeline::SharedRuleRegistry& registry, const SyncClient& client, PullerState& state);

struct PullerContext {
  std::shared_ptr<pipeline::SharedRuleRegistry> registry;
  std::shared_ptr<const SyncClient> client;
  std::string workspace_id;
  std::chrono::seconds poll_interval{60};
};

// The loop: waits one interval (longer after failed fetches), pulls, and
// again, until shutdown.
void run_rule_pack_puller(const PullerContext& ctx, const ShutdownReceiver& shutdown);

}  // namespace dadid::daemon::sync::rule_pack
