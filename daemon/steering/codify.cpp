#include "daemon/steering/codify.hpp"

#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::codify {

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

}  // namespace dadid::daemon::codify
