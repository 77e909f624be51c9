#pragma once

// Rule evaluation for one stored event: each matching rule gets the memory
// hits it asks for and may propose one guidance draft.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "daemon/base/error.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/memory/replay_fixture.hpp"
#include "daemon/rules/dedupe.hpp"
#include "daemon/rules/registry.hpp"

namespace dadid::daemon::pipeline {

// The registry with its reader-writer lock. Evaluations hold the shared side
// for their whole run (memory calls included); whoever adds rules while the
// daemon runs (the rule-pack puller) takes the exclusive side.
struct SharedRuleRegistry {
  mutable std::shared_mutex lock;
  rules::RuleRegistry registry;

  explicit SharedRuleRegistry(rules::RuleRegistry r) : registry(std::move(r)) {}
};

class SuggestionService {
 public:
  // `replay_writer` is null when no replay fixture folder is configured.
  SuggestionService(rules::RuleRegistry registry, std::shared_ptr<const memory::MemoryProvider> memory,
                    std::shared_ptr<memory::ReplayFixtureWriter> replay_writer);

  // For each rule matching the event, in registration order: its seeds, the
  // retrieval, the optional fixture write, its evaluation and the dedupe
  // key. A memory-provider failure ends the evaluation with that error.
  Result<std::vector<rules::GuidanceDraft>> evaluate(const protocol::DadidEvent& event) const;

  // One retrieval, handed to the replay writer when there is one; a failed
  // fixture write is logged and does not fail the retrieval.
  Result<memory::RetrievalOutcome> retrieve_and_log(const protocol::DadidEvent& event, memory::Seeds seeds) const;

  const std::shared_ptr<SharedRuleRegistry>& registry() const { return registry_; }
  const std::shared_ptr<const memory::MemoryProvider>& memory() const { return memory_; }
  const std::shared_ptr<memory::ReplayFixtureWriter>& replay_writer() const { return replay_writer_; }

 private:
  std::shared_ptr<SharedRuleRegistry> registry_;
  std::shared_ptr<const memory::MemoryProvider> memory_;
  std::shared_ptr<memory::ReplayFixtureWriter> replay_writer_;
};

// The dedupe key of a rule's candidate for an event: rule id, repository key
// (the metadata "repo_instance_id" when it is text, else the repo), branch,
// commit, path family, and the action for "process." rules only.
std::string rule_dedupe_key(std::string_view rule_id, const protocol::DadidEvent& event,
                            const protocol::GuidanceCandidate& candidate);

}  // namespace dadid::daemon::pipeline
