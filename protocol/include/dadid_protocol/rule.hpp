#pragma once

#include "dadid_json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// One team rule as stored and exchanged. No caps here: a proposed rule's
// limits are checked by rule-candidate validation.
struct Rule {
  std::string id;
  std::string category;
  std::string title;
  std::string description;
  std::string when;
  std::string then;
  std::uint32_t version = 0;

  friend bool operator==(const Rule&, const Rule&) = default;
};
DADID_JSON_RECORD(Rule);

// A workspace's versioned set of rules, as the hosted workspace returns it.
// Only read.
struct RulePack {
  std::string id;
  std::optional<std::string> workspace_id;
  std::uint32_t version = 0;
  std::vector<Rule> rules;

  friend bool operator==(const RulePack&, const RulePack&) = default;
};
DADID_JSON_RECORD(RulePack);

std::string write_rule(const Rule& rule);
std::expected<Rule, json::DecodeError> read_rule(std::string_view text);
// A response body holding exactly one pack; only whitespace may follow it.
std::expected<RulePack, json::DecodeError> read_rule_pack(std::string_view bytes);

}  // namespace dadid::protocol
