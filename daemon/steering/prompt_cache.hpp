#pragma once

// The developer's analysed prompts the codify step reads on every prompt,
// and what keeps them between prompts: per session, only what the detector
// can use of its human prompts, the newest sessions' ids and the last
// grouping of the prompts.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::steering {

// What one session's human prompts give the detector. A prompt that could
// not be a standing rule is never grouped, so only whether the newest was
// one is kept of such prompts: a session's memory grows with its short,
// rule-like prompts, not with every prompt's text.
struct SessionPrompts {
  // The prompts that could be a standing rule, oldest first; `order` points
  // into `held`. Shared by the states of the session that hold the same ones.
  struct Codifiable {
    std::vector<std::shared_ptr<const patterns::AnalysedPrompt>> held;
    std::vector<const patterns::AnalysedPrompt*> order;
  };
  std::shared_ptr<const Codifiable> codifiable = std::make_shared<const Codifiable>();
  // All the human prompts, and whether the newest could be a standing rule.
  std::size_t human = 0;
  bool newest_codifiable = false;

  // `before` (null for none) followed by `rows`, the session's user rows
  // after `previous` (the last row of `before`, null for none). A row that
  // repeats the one before it is no prompt of its own; only that looks back.
  static std::shared_ptr<const SessionPrompts> followed_by(const std::string& session_id, const SessionPrompts* before,
                                                           const store::UserTurnRow* previous,
                                                           std::vector<store::UserTurnRow> rows);
};

// The sessions' prompts, kept while their events are unchanged and carried
// forward over appended rows.
class PromptCache {
 public:
  using Prompts = std::shared_ptr<const SessionPrompts>;

  PromptCache();
  Result<std::vector<Prompts>> read(const store::LedgerPool& ledger, std::span<const std::string> session_ids,
                                    const std::function<bool(const Prompts&)>& go_on = {});

 private:
  store::UserTurnFoldCache<SessionPrompts> rows_;
};

// What the prompt steps keep from one prompt to the next; each part guards
// itself, so one memory serves every request.
struct PromptMemory {
  // The sessions' prompts, kept until a session's events change.
  PromptCache prompts;
  // The newest sessions' ids listed, with the rows they came from.
  store::RecentSessionIds recent_sessions;
  // The last grouping of the prompts, so that the next prompt groups again
  // only the sessions that changed.
  patterns::GroupingMemo repeated;
};

struct RecentPrompts {
  // Holds what `order` points into; the current session last.
  std::vector<PromptCache::Prompts> held;
  // The prompts that could be a standing rule, in the order above.
  std::vector<const patterns::AnalysedPrompt*> order;

  // The newest human prompt of them all (the current session's when it has
  // one), when it could be a standing rule; null otherwise.
  const patterns::AnalysedPrompt* newest_rule() const;
};

// The developer's human prompts of the 20 newest sessions (the current one
// last), oldest first within each session. The current session's are read
// first: `go_on`, when given, sees them, and when it says no only they are
// returned.
Result<RecentPrompts> recent_authored_prompts(const store::LedgerPool& ledger, PromptMemory& memory,
                                              std::string_view current_session_id,
                                              const std::function<bool(const PromptCache::Prompts&)>& go_on = {});

// The repeated instructions among `prompts`, through the memory's last
// grouping.
std::vector<patterns::RepeatedInstruction> repeated_instructions(PromptMemory& memory, const RecentPrompts& prompts);

}  // namespace dadid::daemon::steering
