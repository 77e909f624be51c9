/*
 * Waits, fetches a pack through the client, then adds its unseen rules to the shared registry. The
 * state made by the loop passes through each step: its failure count sets the next wait, and its
 * rule count enforces the cap across pulls.
 */
#include "daemon/sync/rule_pack.hpp"

#include <spdlog/spdlog.h>

#include <mutex>
#include <random>
#include <unordered_set>

#include "daemon/sync/remote_text.hpp"
#include "daemon/sync/uploader.hpp"

namespace dadid::daemon::sync::rule_pack {

namespace {

double random_jitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

}  // namespace

std::size_t register_pack_rules(pipeline::SharedRuleRegistry& registry, const protocol::RulePack& pack,
                                PullerState& state) {
  std::size_t added = 0;
  // Held only to compare and register; the pipeline's evaluations wait
  // for it no longer than that.
  const std::unique_lock lock(registry.lock);
  // Starts from what is registered now; ids added below join the set, so a rule listed twice in
  // one pack is added once.
  const auto ids = registry.registry.ids();
  std::unordered_set<std::string_view> known(ids.begin(), ids.end());
  for (const auto& rule : pack.rules) {
    if (known.contains(rule.id)) continue;
    if (state.team_rules >= kTeamRuleCap) {
      if (!state.cap_warned) {
        spdlog::warn("rule-pack puller: team rule limit reached; further rules are not registered limit={}",
                     kTeamRuleCap);
        state.cap_warned = true;
      }
      break;
    }
    auto team = std::make_unique<TeamRule>(rule.id, rule.category);
    // Taken before the move, which leaves `team` null; the rule object itself stays where it is.
    const std::string_view id = team->id();  // lives as long as the registry keeps the rule
    if (auto registered = registry.registry.register_rule(std::move(team)); !registered) {
      spdlog::error("rule-pack puller: register failed rule_id={} err={}", remote_text(rule.id),
                    registered.error().display());
      // A failed registration uses up no place under the cap, and the rest of the pack still gets
      // its turn.
      continue;
    }
    known.insert(id);
    ++state.team_rules;
    ++added;
    spdlog::info("registered team rule placeholder rule_id={}", remote_text(rule.id));
  }
  return added;
}

bool pull_and_register(pipeline::SharedRuleRegistry& registry, const SyncClient& client, PullerState& state) {
  auto pack = client.fetch_rule_pack();
  if (!pack) {
    ++state.failures_in_a_row;
    spdlog::warn("rule-pack puller: fetch failed; will retry after back-off err={} failures={}",
                 pack.error().display(), state.failures_in_a_row);
    return false;
  }
  // Counts fetches only: rules that fail to register do not lengthen the next wait.
  state.failures_in_a_row = 0;
  register_pack_rules(registry, *pack, state);
  return true;
}

void run_rule_pack_puller(const PullerContext& ctx, const ShutdownReceiver& shutdown) {
  spdlog::info("rule-pack puller started workspace_id={} poll_interval_secs={}", ctx.workspace_id,
               ctx.poll_interval.count());
  PullerState state;
  for (;;) {
    const std::chrono::milliseconds wait =
        state.failures_in_a_row == 0 ? std::chrono::milliseconds(ctx.poll_interval)
                                     : backoff_delay(ctx.poll_interval, state.failures_in_a_row, random_jitter());
    // The wait comes before the pull, so with a 60 s interval the first fetch happens a minute
    // after the start.
    if (shutdown.wait_for(wait)) break;
    pull_and_register(*ctx.registry, *ctx.client, state);
  }
  spdlog::info("rule-pack puller received shutdown");
}

}  // namespace dadid::daemon::sync::rule_pack
