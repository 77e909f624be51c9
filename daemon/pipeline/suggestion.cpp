/*
 * Turns one event into guidance drafts by walking the matching rules one at a time: a rule's seeds
 * go to the memory provider, the hits come back to the same rule, and a proposed candidate is
 * paired with its dedupe key. A shared lock on the registry spans the whole walk, so a writer
 * cannot add rules between two steps. Provider errors stop the walk, while replay fixture errors
 * are just logged.
 */
#include "daemon/pipeline/suggestion.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::pipeline {

SuggestionService::SuggestionService(rules::RuleRegistry registry,
                                     std::shared_ptr<const memory::MemoryProvider> memory,
                                     std::shared_ptr<memory::ReplayFixtureWriter> replay_writer)
    : registry_(std::make_shared<SharedRuleRegistry>(std::move(registry))),
      memory_(std::move(memory)),
      replay_writer_(std::move(replay_writer)) {}

Result<memory::RetrievalOutcome> SuggestionService::retrieve_and_log(const protocol::DadidEvent& event,
                                                                     memory::Seeds seeds) const {
  DADID_ASSIGN_OR_RETURN(auto outcome, memory_->hits_for_event_with_receipt(event, seeds));
  if (replay_writer_) {
    if (auto written = replay_writer_->write(outcome); !written) {
      spdlog::warn("replay fixture write failed; continuing evaluation error={} event_id={}",
                   written.error().display(), event.id);
    }
  }
  return outcome;
}

std::string rule_dedupe_key(std::string_view rule_id, const protocol::DadidEvent& event,
                            const protocol::GuidanceCandidate& candidate) {
  const std::string* instance = rules::metadata_string(event, "repo_instance_id");
  const std::string family = rules::normalize_path_family(event.changed_paths);
  rules::DedupeKeyInput input;
  input.rule_id = rule_id;
  input.repo_key = instance != nullptr ? std::string_view(*instance) : std::string_view(event.repo);
  input.branch = event.branch;
  input.path_family = family;
  // Without a commit this slot of the key is empty, as in
  // "process.stage_gate|app|main||(none)|run_spec_review".
  if (event.commit) input.commit = *event.commit;
  if (rule_id.starts_with("process.")) input.action_suffix = candidate.action;
  return rules::build_dedupe_key(input);
}

Result<std::vector<rules::GuidanceDraft>> SuggestionService::evaluate(const protocol::DadidEvent& event) const {
  std::vector<rules::GuidanceDraft> drafts;
  std::shared_lock lock(registry_->lock);
  // The rule pointers lead into the registry, so the shared lock must outlast this loop.
  for (const rules::Rule* rule : registry_->registry.rules_for_event(event)) {
    const std::vector<std::string> seeds = rule->query_seeds(event);
    // An early return here also drops the drafts of earlier rules.
    DADID_ASSIGN_OR_RETURN(auto outcome, retrieve_and_log(event, seeds));
    auto candidate = rule->evaluate(event, outcome.hits);
    if (!candidate) continue;
    // The key reads the candidate's action, so it is built before the move below.
    std::string key = rule_dedupe_key(rule->id(), event, *candidate);
    drafts.push_back(rules::GuidanceDraft{std::move(*candidate), std::move(key)});
  }
  return drafts;
}

}  // namespace dadid::daemon::pipeline
