#pragma once

// Captured prompts by coding agent and authorship, with the time of each
// agent's last prompt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/authorship_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

struct HostPromptProvenance {
  protocol::AgentKind agent = protocol::AgentKind::kClaudeCode;
  AuthorshipCounts counts;
  std::optional<std::string> last_prompt_at;

  friend bool operator==(const HostPromptProvenance&, const HostPromptProvenance&) = default;
};

// One grouped row: agent text, authorship text or NULL, count, latest
// observed time or NULL.
struct HostPromptRow {
  std::string agent;
  std::optional<std::string> authorship;
  std::int64_t count = 0;
  std::optional<std::string> latest;
};

// Folds rows in agent order into one entry per agent; the last time is the
// greatest of the rows' times (as text). An agent text this build does not
// know fails the whole fold.
Result<std::vector<HostPromptProvenance>> fold_hosts(const std::vector<HostPromptRow>& rows);

class PromptProvenanceStore {
 public:
  explicit PromptProvenanceStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::vector<HostPromptProvenance>> by_host(std::string_view kind) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
