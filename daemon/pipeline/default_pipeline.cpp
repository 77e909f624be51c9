/*
 * Builds the daemon's pipeline from the bottom up: the registry is filled first, then moved into a
 * shared const suggestion service, which the pipeline holds beside the ledger pool. If registering
 * the rules fails, that error is returned before a service or pipeline is created.
 */
#include "daemon/pipeline/default_pipeline.hpp"

#include "daemon/rules/pack.hpp"

namespace dadid::daemon::pipeline {

Result<rules::RuleRegistry> default_rule_registry() {
  rules::RuleRegistry registry;
  DADID_TRY(rules::register_builtin_rules(registry));
  return registry;
}

Result<std::shared_ptr<Pipeline>> build_default_pipeline_with_memory(
    store::LedgerPool pool, std::shared_ptr<const memory::MemoryProvider> memory,
    std::shared_ptr<memory::ReplayFixtureWriter> replay_writer) {
  DADID_ASSIGN_OR_RETURN(auto registry, default_rule_registry());
  auto suggestions =
      std::make_shared<const SuggestionService>(std::move(registry), std::move(memory), std::move(replay_writer));
  return std::make_shared<Pipeline>(std::move(pool), std::move(suggestions));
}

}  // namespace dadid::daemon::pipeline
