#pragma once

// The reveal behind its consent: nothing of the history is read until the
// developer has granted the one-time consent (the store's single row).

#include <optional>

#include "daemon/base/error.hpp"
#include "daemon/reveal/analysis.hpp"
#include "daemon/reveal/history.hpp"
#include "daemon/reveal/kept_history.hpp"
#include "daemon/store/reveal_store.hpp"

namespace dadid::daemon::reveal {

using store::ConsentRecord;
using store::ConsentStore;

// None without consent (no history read); otherwise the four reads, in the
// order prompts, actions, decisions, turn scores, and their analysis.
Result<std::optional<analysis::Analysis>> analyze_with_consent(const ConsentStore& consent,
                                                               const history::HistoryReader& reader);
// The same, the prompts and actions taken from `kept` where they stand.
Result<std::optional<analysis::Analysis>> analyze_with_consent(const ConsentStore& consent,
                                                               const history::HistoryReader& reader,
                                                               KeptHistory& kept, const store::LedgerPool& ledger);

}  // namespace dadid::daemon::reveal
