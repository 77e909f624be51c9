#pragma once

// The pipeline the daemon runs: the eight built-in rules in their fixed
// order over the configured memory back end.

#include <memory>

#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/memory/replay_fixture.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/rules/registry.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::pipeline {

// The built-in rules, registered in order: hooks.sanitizer_review,
// plugins.version_cache, sdk.python_parity, tests.prior_failure_match,
// walkthrough.example_suggestion, process.stage_gate,
// process.priority_conflict, process.self_health_check.
Result<rules::RuleRegistry> default_rule_registry();

// `replay_writer` is null when no replay fixture folder is configured.
Result<std::shared_ptr<Pipeline>> build_default_pipeline_with_memory(
    store::LedgerPool pool, std::shared_ptr<const memory::MemoryProvider> memory,
    std::shared_ptr<memory::ReplayFixtureWriter> replay_writer);

}  // namespace dadid::daemon::pipeline
