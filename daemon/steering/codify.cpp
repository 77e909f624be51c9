#include "daemon/steering/codify.hpp"

#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon::codify {

std::optional<CodifyProposal> candidate_for_prompt(const std::vector<patterns::PromptSource>& sources,
                                                   std::string_view prompt,
                                                   patterns::PromptAnalysisCache* cache) {
  for (const auto& r : patterns::detect_repeated_instructions(sources, cache)) {
    if (!patterns::prompt_restates(prompt, r.text)) continue;
    return CodifyProposal{store::codify_proposals::pattern_key(r.text), r.text, "", r.occurrences, r.sessions};
  }
  return std::nullopt;
}

}  // namespace dadid::daemon::codify
