/*
 * Owns the active rules in a vector and answers lookups by walking it in order, which is how
 * registration order carries through to matching and listing. Callers get borrowed pointers.
 */
#include "daemon/rules/registry.hpp"

#include <fmt/format.h>

namespace dadid::daemon::rules {

// The rule must not be null, since its id is read at once. The duplicate check precedes the
// append, so a refusal leaves the registry unchanged.
Result<void> RuleRegistry::register_rule(std::unique_ptr<Rule> rule) {
  const std::string_view id = rule->id();
  for (const auto& existing : rules_) {
    if (existing->id() == id) return fail(DaemonError::config(fmt::format("duplicate rule id: {}", id)));
  }
  rules_.push_back(std::move(rule));
  return {};
}

std::vector<const Rule*> RuleRegistry::rules_for_event(const protocol::DadidEvent& event) const {
  std::vector<const Rule*> out;
  for (const auto& rule : rules_) {
    if (rule->matches_event(event)) out.push_back(rule.get());
  }
  return out;
}

const Rule* RuleRegistry::find(std::string_view id) const {
  for (const auto& rule : rules_) {
    if (rule->id() == id) return rule.get();
  }
  return nullptr;
}

std::vector<std::string_view> RuleRegistry::ids() const {
  std::vector<std::string_view> out;
  out.reserve(rules_.size());
  for (const auto& rule : rules_) out.push_back(rule->id());
  return out;
}

}  // namespace dadid::daemon::rules
