#pragma once

// Whether the newest prompt restates an instruction the developer has given
// at least three times, and the proposal to codify it. Pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The five-line codify message; the rule inside the two shell commands is
// escaped so that pasting a line never runs part of the rule.
std::string codify_message(const CodifyProposal& proposal);

}  // namespace dadid::daemon::codify
