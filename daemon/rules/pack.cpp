/*
 * Reads a rule pack from a TOML file and turns rule ids into rule objects in a registry. Loading
 * checks the text first and then the fields id, version and rules in that order, so the first
 * problem found is the one reported. The field readers pass errors on as PackError, and
 * load_from_path turns these into configuration errors. Whether an id names a known rule is
 * settled only at registration, so a pack can load and still be refused by register_pack.
 */
#include "daemon/rules/pack.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <expected>
#include <limits>
#include <optional>

#include "daemon/base/text.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/config/toml_value.hpp"
#include "daemon/rules/memory_signal_rules.hpp"
#include "daemon/rules/process_priority_conflict.hpp"
#include "daemon/rules/process_self_health_check.hpp"
#include "daemon/rules/process_stage_gate.hpp"

namespace dadid::daemon::rules {

namespace {

// A reason the text is not a pack, with where it was found (line 0 when the
// whole document is meant).
struct PackError {
  std::string message;
  toml::source_position at{};
};

template <class T>
using Decoded = std::expected<T, PackError>;

// Reports the start of the region, which is where the offending value or table begins.
std::unexpected<PackError> refuse(std::string message, const toml::source_region& where) {
  return std::unexpected(PackError{std::move(message), where.begin});
}


Decoded<const toml::node*> require(const toml::table& table, std::string_view key, std::string_view where) {
  if (const toml::node* node = table.get(key)) return node;
  if (where.empty()) return std::unexpected(PackError{fmt::format("missing field `{}`", key)});
  return refuse(fmt::format("missing field `{}` in `{}`", key, where), table.source());
}

Decoded<std::string> string_field(const toml::table& table, std::string_view key, std::string_view where) {
  DADID_ASSIGN_OR_RETURN(const toml::node* node, require(table, key, where));
  // value_exact does no conversion, so a number or boolean is refused instead of being turned into
  // text.
  if (auto v = node->value_exact<std::string>()) return *v;
  const std::string path = where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
  return refuse(fmt::format("invalid type for `{}`: {}, expected a string", path, config::describe_toml_node(*node)),
                node->source());
}

Decoded<std::uint32_t> version_field(const toml::table& table) {
  DADID_ASSIGN_OR_RETURN(const toml::node* node, require(table, "version", ""));
  auto v = node->value_exact<std::int64_t>();
  if (!v) {
    return refuse(
        fmt::format("invalid type for `version`: {}, expected u32 (an integer)", config::describe_toml_node(*node)),
        node->source());
  }
  // The range is checked in 64 bits before narrowing. Without it 4294967296 would become 0 in the
  // cast, and -1 would become 4294967295.
  if (*v < 0 || *v > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return refuse(fmt::format("invalid value for `version`: integer `{}`, expected u32", *v), node->source());
  }
  return static_cast<std::uint32_t>(*v);
}

// An empty array is accepted and gives a pack without rules. The first bad entry ends the reading,
// and its index goes into the message, as in `rules[2].id` for the third entry. Duplicates and
// order are kept.
Decoded<std::vector<RuleEntry>> rules_field(const toml::table& table) {
  DADID_ASSIGN_OR_RETURN(const toml::node* node, require(table, "rules", ""));
  const toml::array* list = node->as_array();
  if (list == nullptr) {
    return refuse(
        fmt::format("invalid type for `rules`: {}, expected an array of tables", config::describe_toml_node(*node)),
        node->source());
  }
  std::vector<RuleEntry> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::node& element = *list->get(i);
    const std::string where = fmt::format("rules[{}]", i);
    const toml::table* entry = element.as_table();
    if (entry == nullptr) {
      return refuse(fmt::format("invalid type for `{}`: {}, expected a table", where, config::describe_toml_node(element)),
                    element.source());
    }
    DADID_ASSIGN_OR_RETURN(auto id, string_field(*entry, "id", where));
    out.push_back(RuleEntry{std::move(id)});
  }
  return out;
}

DaemonError parse_failure(std::string_view message, const toml::source_position& at) {
  if (at.line == 0) return DaemonError::config(fmt::format("parse rule pack TOML: {}", message));
  return DaemonError::config(
      fmt::format("parse rule pack TOML: {} at line {} column {}", message, at.line, at.column));
}

}  // namespace

Result<RulePackFile> RulePackFile::load_from_path(const std::filesystem::path& path) {
  DADID_ASSIGN_OR_RETURN(const auto text, read_file_bytes(path));
  // Checked before parsing so that bad bytes are reported as a read problem and not as a TOML
  // syntax error.
  if (!is_valid_utf8(text)) return fail(DaemonError::io_text("stream did not contain valid UTF-8"));

  toml::table root;
  // toml::parse reports syntax errors by throwing; they are caught here so that callers see only
  // the Result.
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    return fail(parse_failure(e.description(), e.source().begin));
  }
  RulePackFile pack;
  auto id = string_field(root, "id", "");
  // The error is unpacked by hand because the readers fail with PackError while this function
  // returns a DaemonError.
  if (!id) return fail(parse_failure(id.error().message, id.error().at));
  pack.id = *std::move(id);
  auto version = version_field(root);
  if (!version) return fail(parse_failure(version.error().message, version.error().at));
  pack.version = *version;
  auto rules = rules_field(root);
  if (!rules) return fail(parse_failure(rules.error().message, rules.error().at));
  pack.rules = *std::move(rules);
  return pack;
}

// Gives null for an unknown id and leaves the error to the caller. A memory signal rule keeps a
// pointer to its row, which is valid because the rows are namespace-scope constants.
std::unique_ptr<Rule> make_builtin_rule(std::string_view id) {
  for (const MemorySignalRow* row : kMemorySignalRows) {
    if (id == row->id) return std::make_unique<MemorySignalRule>(*row);
  }
  if (id == ProcessStageGateRule::kId) return std::make_unique<ProcessStageGateRule>();
  if (id == ProcessPriorityConflictRule::kId) return std::make_unique<ProcessPriorityConflictRule>();
  if (id == ProcessSelfHealthCheckRule::kId) return std::make_unique<ProcessSelfHealthCheckRule>();
  return nullptr;
}

// Registers in pack order and stops at the first failure. Rules registered before that point are
// not taken back here, so a caller that gets an error may hold a partly filled registry.
Result<void> register_pack(RuleRegistry& registry, const RulePackFile& pack) {
  for (const auto& entry : pack.rules) {
    auto rule = make_builtin_rule(entry.id);
    if (!rule) return fail(DaemonError::config(fmt::format("unknown rule id in pack: {}", entry.id)));
    DADID_TRY(registry.register_rule(std::move(rule)));
  }
  return {};
}

// Each id in kBuiltinRuleIds must be one that make_builtin_rule knows, because the result goes to
// the registry without a null check. A new built-in rule therefore needs its entry in both places.
Result<void> register_builtin_rules(RuleRegistry& registry) {
  for (std::string_view id : kBuiltinRuleIds) {
    DADID_TRY(registry.register_rule(make_builtin_rule(id)));
  }
  return {};
}

}  // namespace dadid::daemon::rules
