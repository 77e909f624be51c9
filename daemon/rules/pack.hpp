#pragma once

// Rule packs: a TOML file that names which built-in rules are active and in
// which order. A pack replaces the default set of rules; it does not add to it.
//
//   id = "team-pack"
//   version = 3
//   [[rules]]
//   id = "process.stage_gate"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/rules/registry.hpp"

namespace dadid::daemon::rules {

struct RuleEntry {
  std::string id;
  friend bool operator==(const RuleEntry&, const RuleEntry&) = default;
};

struct RulePackFile {
  std::string id;
  std::uint32_t version = 0;
  std::vector<RuleEntry> rules;

  // Io error when the file cannot be read (or is not UTF-8); config error
  // "parse rule pack TOML: {reason}" when it is not a pack. Unknown keys are
  // ignored; a key given twice, a missing key or a wrong type is refused.
  static Result<RulePackFile> load_from_path(const std::filesystem::path& path);
};

// Registers a fresh instance of each named built-in rule, in the pack's
// order. Ids are compared byte-exactly; an unknown id is the config error
// "unknown rule id in pack: {id}" and a repeated one "duplicate rule id: {id}".
// Rules registered before the failing entry stay registered.
Result<void> register_pack(RuleRegistry& registry, const RulePackFile& pack);

// The eight built-in rule ids in their default order.
inline constexpr std::array<std::string_view, 8> kBuiltinRuleIds = {
    "hooks.sanitizer_review",  "plugins.version_cache",          "sdk.python_parity",
    "tests.prior_failure_match", "walkthrough.example_suggestion", "process.stage_gate",
    "process.priority_conflict", "process.self_health_check"};

// A new instance of the built-in rule with this exact id, or null.
std::unique_ptr<Rule> make_builtin_rule(std::string_view id);

// The eight built-in rules in their default order.
Result<void> register_builtin_rules(RuleRegistry& registry);

}  // namespace dadid::daemon::rules
