#include "daemon/steering/codify.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "dadid_json/utf8.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::codify {

namespace {

constexpr std::string_view kCodifyCommand = "node hooks/claude-code/codify.js";

// Inside a double-quoted shell argument these four still mean something.
std::string shell_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<CodifyProposal> first_restated(const std::vector<patterns::RepeatedInstruction>& repeated,
                                             std::string_view prompt) {
  if (repeated.empty()) return std::nullopt;
  const auto words = patterns::restating_words(prompt);
  if (!words) return std::nullopt;
  for (const auto& r : repeated) {
    if (!patterns::is_same_instruction(*words, r.text)) continue;
    return CodifyProposal{store::codify_proposals::pattern_key(r.text), r.text, "", r.occurrences, r.sessions};
  }
  return std::nullopt;
}

std::optional<CodifyProposal> candidate_for_prompt(std::span<const patterns::AnalysedPrompt* const> prompts,
                                                   std::string_view prompt) {
  return first_restated(patterns::detect_repeated_instructions(prompts), prompt);
}

std::optional<CodifyProposal> candidate_for_prompt(const std::vector<patterns::PromptSource>& sources,
                                                   std::string_view prompt) {
  return first_restated(patterns::detect_repeated_instructions(sources), prompt);
}

std::optional<std::filesystem::path> harness_rules_path() {
  const char* home = std::getenv("HOME");
  if (!home || !json::is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".claude" / "CLAUDE.md";
}

std::string codify_message(const CodifyProposal& p) {
  const std::string escaped = shell_escaped(p.rule);
  return fmt::format(
      "Vudiri Dadid — you've told me this {}× across {} session{}:\n  \"{}\"\nCodify it into {} so you never have to "
      "say it again?\n  accept:  {} accept \"{}\"\n  dismiss: {} dismiss \"{}\"",
      p.occurrences, p.sessions, p.sessions == 1 ? "" : "s", p.rule, p.harness_path, kCodifyCommand, escaped,
      kCodifyCommand, escaped);
}

}  // namespace dadid::daemon::codify
