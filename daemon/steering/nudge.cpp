#include "daemon/steering/nudge.hpp"

#include "daemon/steering/helm_day.hpp"

namespace dadid::daemon::nudge {

std::optional<std::string_view> nudge_phrase(const NudgePrompt& prompt) {
  if (prompt.authored_by_harness) return std::nullopt;
  return helm_day::handoff_opener(prompt.text);
}

std::optional<Nudge> decide(const NudgePrompt& prompt, const store::NudgeBudgetRow& budget, std::string_view today) {
  if (budget.local_day != today) return std::nullopt;
  if (budget.fired > 2) return std::nullopt;
  const auto phrase = nudge_phrase(prompt);
  if (!phrase) return std::nullopt;
  if (budget.last_pattern && *budget.last_pattern == *phrase) return std::nullopt;
  return Nudge{std::string(*phrase), std::string(kNudgeCopy)};
}

}  // namespace dadid::daemon::nudge
