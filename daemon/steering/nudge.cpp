/*
 * Weighs a prompt against the budget row without spending from it; decide does not consult the
 * on/off setting, which enabled reads separately.
 */
#include "daemon/steering/nudge.hpp"

#include "daemon/settings/nudge_settings.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::nudge {

std::optional<std::string_view> nudge_phrase(const NudgePrompt& prompt) {
  if (prompt.authored_by_harness) return std::nullopt;
  return helm_day::handoff_opener(prompt.text);
}

std::optional<Nudge> decide(const NudgePrompt& prompt, const store::NudgeBudgetRow& budget, std::string_view today) {
  if (budget.local_day != today) return std::nullopt;
  // With fired at 2 a third nudge still passes; at 3 it stops.
  if (budget.fired > 2) return std::nullopt;
  const auto phrase = nudge_phrase(prompt);
  if (!phrase) return std::nullopt;
  // Just the latest phrase is compared, so A, B, A can earn three nudges.
  if (budget.last_pattern && *budget.last_pattern == *phrase) return std::nullopt;
  return Nudge{std::string(*phrase), std::string(kNudgeCopy)};
}

Result<bool> enabled(const store::LedgerPool& ledger) {
  DADID_ASSIGN_OR_RETURN(const auto stored, store::app_settings::read(ledger, store::app_settings::kNudgeEnabled));
  // A failed read has already returned its error above, so it does not count as on.
  if (!stored) return true;
  return nudge_settings::parse_stored_fail_safe(*stored);
}

}  // namespace dadid::daemon::nudge
