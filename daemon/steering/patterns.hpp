#pragma once

// Instructions the developer keeps repeating to the agent: which prompts could
// be a standing rule at all, which say the same thing, and which are repeated
// at least three times. Pure text analysis.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::daemon::patterns {

inline constexpr std::size_t kMinOccurrences = 3;

struct PromptSource {
  std::string text;
  std::string session_id;
  std::string at;
};

struct RepeatedInstruction {
  std::string text;
  std::optional<std::string> last_seen;
  std::uint64_t occurrences = 0;
  std::uint64_t sessions = 0;
  friend bool operator==(const RepeatedInstruction&, const RepeatedInstruction&) = default;
};

using TokenSet = std::set<std::string>;

// The lower-cased alphanumeric words of the text, duplicates collapsed.
TokenSet token_set(std::string_view text);

bool is_codifiable(std::string_view text);
bool is_same_instruction(const TokenSet& tokens, std::string_view other);
bool prompt_restates(std::string_view prompt, std::string_view instruction);

// One prompt and what the detector needs of its text: the token set of the
// trimmed text and whether it could be a standing rule. Worked out once, so
// that a prompt the detector sees again on every posted prompt need not be.
struct AnalysedPrompt {
  PromptSource source;
  TokenSet tokens;
  bool codifiable = false;
};

AnalysedPrompt analyse_prompt(PromptSource source);

// Groups of the same instruction seen at least three times, most seen first
// (then by text); each group is named by its shortest member.
std::vector<RepeatedInstruction> detect_repeated_instructions(std::span<const AnalysedPrompt* const> prompts);
std::vector<RepeatedInstruction> detect_repeated_instructions(const std::vector<PromptSource>& sources);

}  // namespace dadid::daemon::patterns
