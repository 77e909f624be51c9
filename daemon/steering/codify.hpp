#pragma once

// Whether the newest prompt restates an instruction the developer has given
// at least three times, and the proposal to codify it. Pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/steering/patterns.hpp"

namespace dadid::daemon::codify {

struct CodifyProposal {
  std::string pattern_key;
  std::string rule;
  std::string harness_path;  // filled by the caller
  std::uint64_t occurrences = 0;
  std::uint64_t sessions = 0;
  friend bool operator==(const CodifyProposal&, const CodifyProposal&) = default;
};

// The first repeated instruction, in the detector's order, that `prompt`
// restates; nothing when none does.
std::optional<CodifyProposal> candidate_for_prompt(std::span<const patterns::AnalysedPrompt* const> prompts,
                                                   std::string_view prompt);
std::optional<CodifyProposal> candidate_for_prompt(const std::vector<patterns::PromptSource>& sources,
                                                   std::string_view prompt);
// The same over repeated instructions already detected.
std::optional<CodifyProposal> first_restated(const std::vector<patterns::RepeatedInstruction>& repeated,
                                             std::string_view prompt);

// The file a codified rule goes into: $HOME/.claude/CLAUDE.md, when HOME is
// set and valid UTF-8.
std::optional<std::filesystem::path> harness_rules_path();

// The codified-rules block of the harness file: the rule lines ("- {rule}")
// between the first start marker and the first end marker after it. A start
// marker without an end marker after it is a broken block, which every
// operation leaves alone. Pure; no I/O.
inline constexpr std::string_view kRulesStartMarker = "<!-- dadid:rules:start -->";
inline constexpr std::string_view kRulesEndMarker = "<!-- dadid:rules:end -->";
inline constexpr std::string_view kRulesBlockNote =
    "<!-- Rules Dadid codified from instructions you repeated. Edit or delete freely; Dadid only ever appends inside "
    "this block. -->";

// The rule texts of the block, in file order; empty without a whole block.
std::vector<std::string> codified_rules(std::string_view text);
// The text with "- {rule}" added before the end marker (a new block at the
// end when there is none); unchanged when the block is broken or already
// holds the line.
std::string insert_rule(std::string_view text, std::string_view rule);
// The text with every "- {rule}" line of the block removed; the block's
// lines are rejoined with "\n" whenever there is a whole block.
std::string remove_rule(std::string_view text, std::string_view rule);

// The five-line codify message; the rule inside the two shell commands is
// escaped so that pasting a line never runs part of the rule.
std::string codify_message(const CodifyProposal& proposal);

}  // namespace dadid::daemon::codify
