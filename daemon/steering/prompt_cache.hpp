#pragma once

// The developer's analysed prompts the codify step reads on every prompt,
// and what keeps them between prompts: the prompt rows per session, their
// analyses, the newest sessions' ids and the last grouping of the prompts.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::steering {

// The developer's human prompts of each session, analysed, kept while the
// row cache hands back the same rows for the session (it hands back new ones
// whenever they change).
class PromptCache {
 public:
  struct Prompt {
    std::size_t row = 0;  // index into the rows it came from
    std::shared_ptr<const patterns::AnalysedPrompt> analysed;
  };
  using Prompts = std::shared_ptr<const std::vector<Prompt>>;
  // A prompt whose row is unchanged since the session was last seen keeps its
  // analysis; only new or changed rows are analysed.
  Prompts prompts_of(const std::string& session_id, const store::UserTurnRowCache::Rows& rows);

 private:
  struct Entry {
    store::UserTurnRowCache::Rows rows;
    Prompts prompts;
  };
  // Past this many sessions the memory starts afresh.
  static constexpr std::size_t kMaxEntries = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// What the prompt steps keep from one prompt to the next; each part guards
// itself, so one memory serves every request.
struct PromptMemory {
  // The prompt rows read, kept until a session's events change.
  store::UserTurnRowCache rows;
  // The analysed prompts of those rows, kept while the rows are.
  PromptCache prompts;
  // The newest sessions' ids listed, with the rows they came from.
  store::RecentSessionIds recent_sessions;
  // The last grouping of the prompts, so that the next prompt groups again
  // only the sessions that changed.
  patterns::GroupingMemo repeated;
};

struct RecentPrompts {
  // Holds what `order` points into.
  std::vector<PromptCache::Prompts> held;
  std::vector<const patterns::AnalysedPrompt*> order;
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
