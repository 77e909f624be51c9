#include "daemon/pipeline/default_pipeline.hpp"

#include "daemon/rules/hooks_sanitizer_review.hpp"
#include "daemon/rules/plugins_version_cache.hpp"
#include "daemon/rules/process_priority_conflict.hpp"
#include "daemon/rules/process_self_health_check.hpp"
#include "daemon/rules/process_stage_gate.hpp"
#include "daemon/rules/sdk_python_parity.hpp"
#include "daemon/rules/tests_prior_failure_match.hpp"
#include "daemon/rules/walkthrough_example_suggestion.hpp"

namespace dadid::daemon::pipeline {

Result<rules::RuleRegistry> default_rule_registry() {
  rules::RuleRegistry registry;
  DADID_TRY(registry.register_rule(std::make_unique<rules::HooksSanitizerReviewRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::PluginsVersionCacheRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::SdkPythonParityRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::TestsPriorFailureMatchRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::WalkthroughExampleSuggestionRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::ProcessStageGateRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::ProcessPriorityConflictRule>()));
  DADID_TRY(registry.register_rule(std::make_unique<rules::ProcessSelfHealthCheckRule>()));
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
