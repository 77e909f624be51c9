#pragma once

// Whether a new prompt earns a nudge: a live notice that it handed the
// decision to the agent. Pure; the caller reads the budget and records and
// publishes the result.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::nudge {

inline constexpr std::string_view kNudgeCopy = "that was a handoff — decision left with the agent";

struct NudgePrompt {
  std::string_view text;
  bool authored_by_harness = false;
};

struct Nudge {
  std::string pattern;
  std::string copy;
  friend bool operator==(const Nudge&, const Nudge&) = default;
};

// The handoff phrase a prompt opens with, when no budget could keep it from
// a nudge; nothing for a prompt that can never earn one (written by the
// harness, or not opening with a handoff phrase), whatever the budget says.
std::optional<std::string_view> nudge_phrase(const NudgePrompt& prompt);

// A nudge only for a developer's prompt that opens with a handoff phrase,
// on the budget row's own day, with fewer than three units spent, and not
// with the phrase of the day's last nudge.
std::optional<Nudge> decide(const NudgePrompt& prompt, const store::NudgeBudgetRow& budget, std::string_view today);

// Whether nudges are on: the stored setting read fail-safe, on when none is
// stored.
Result<bool> enabled(const store::LedgerPool& ledger);

}  // namespace dadid::daemon::nudge
