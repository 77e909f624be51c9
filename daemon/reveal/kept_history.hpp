#pragma once

// What the reveal derives from the prompts and actions, kept between reads:
// each of the two bounded reads covers the oldest prompts and the first
// sessions' events, while writes mostly land in the newest session, past
// both. Before it is served again, what can tell that those rows changed is
// read (every session's prompt version, the marks of the sessions the
// actions cover, the repositories the prompts name); where any of it moved
// in a way that can reach the rows read, they are read again.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/base/error.hpp"
#include "daemon/reveal/analysis.hpp"
#include "daemon/store/reveal_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::reveal {

class KeptHistory {
 public:
  // The bounds of the two reads (tests make them small).
  explicit KeptHistory(std::int64_t prompt_limit = store::reveal::kPromptLimit,
                       std::int64_t action_limit = store::reveal::kActionLimit)
      : prompt_limit_(prompt_limit), action_limit_(action_limit) {}

  // `analysis::analyze_history` of the two reads as the ledger stands now.
  Result<analysis::Analysis> history(const store::LedgerPool& ledger);

  // Times the prompts and actions were read (for tests).
  std::uint64_t reads() const;

 private:
  Result<bool> holds(const store::RevealHistoryStore& store,
                     const std::map<std::string, std::int64_t, std::less<>>& versions,
                     const std::map<std::string, std::string, std::less<>>& repos) const;

  std::int64_t prompt_limit_;
  std::int64_t action_limit_;
  mutable std::mutex mu_;
  std::optional<analysis::Analysis> kept_;
  // Read before the rows the analysis was made from.
  std::map<std::string, std::int64_t, std::less<>> versions_;
  // The repository of each session the prompts read name.
  std::map<std::string, std::string, std::less<>> repos_;
  // The last prompt read (observed_at, id) when the read was cut at its
  // bound: a prompt after it cannot enter.
  std::optional<std::pair<std::string, std::string>> prompt_bound_;
  // The session of the last action read when the read was cut at its bound,
  // and the marks of every session up to it (of all, without a bound).
  std::optional<std::string> action_bound_;
  std::map<std::string, store::SessionEventsMark, std::less<>> action_marks_;
  std::uint64_t reads_ = 0;
};

}  // namespace dadid::daemon::reveal
