#pragma once

// The active rules, in registration order. No lock: the suggestion service
// shares the registry behind its own reader-writer lock.

#include <memory>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/rules/helpers.hpp"

namespace dadid::daemon::rules {

class RuleRegistry {
 public:
  RuleRegistry() = default;
  RuleRegistry(RuleRegistry&&) noexcept = default;
  RuleRegistry& operator=(RuleRegistry&&) noexcept = default;

  // Appends the rule unless its id (byte-exact) is already registered; then
  // the rule is dropped and the result is the config error
  // "duplicate rule id: {id}".
  Result<void> register_rule(std::unique_ptr<Rule> rule);

  // The rules whose `matches_event` holds, in registration order; valid while
  // the registry is held unchanged.
  std::vector<const Rule*> rules_for_event(const protocol::DadidEvent& event) const;

  // The rule registered under this exact id, or null.
  const Rule* find(std::string_view id) const;

  // Registered ids in order.
  std::vector<std::string_view> ids() const;
  std::size_t size() const { return rules_.size(); }

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
};

}  // namespace dadid::daemon::rules
