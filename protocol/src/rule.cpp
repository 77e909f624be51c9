/*
 * Binds rules and rule packs to JSON through two field tables, with helpers that write a rule and
 * read either type from text. Readers return the decoded value or a DecodeError.
 */
#include "dadid_protocol/rule.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kRule = json::record<Rule>(
    "Rule",
    json::required("id", &Rule::id),
    json::required("category", &Rule::category),
    json::required("title", &Rule::title),
    json::required("description", &Rule::description),
    json::required("when", &Rule::when),
    json::required("then", &Rule::then),
    json::required("version", &Rule::version));

// Only workspaceId may be left out; a pack still needs its rules key.
constexpr auto kRulePack = json::record<RulePack>(
    "RulePack",
    json::required("id", &RulePack::id),
    json::optional("workspaceId", &RulePack::workspace_id),
    json::required("version", &RulePack::version),
    json::required("rules", &RulePack::rules));

}  // namespace

DADID_JSON_RECORD_IMPL(Rule, kRule)
DADID_JSON_RECORD_IMPL(RulePack, kRulePack)

std::string write_rule(const Rule& rule) { return json::write(rule); }
// The Rule table has no check attached, so id format and text lengths are not examined by it.
std::expected<Rule, json::DecodeError> read_rule(std::string_view text) { return json::read_text<Rule>(text); }
std::expected<RulePack, json::DecodeError> read_rule_pack(std::string_view bytes) {
  return json::read_text<RulePack>(bytes);
}

}  // namespace dadid::protocol
