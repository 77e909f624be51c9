/*
 * Compares the current approach with each rejected decision by token overlap and builds a warning
 * from the first one close enough. The approach is tokenized once, each decision only when its
 * turn comes.
 */
#include "daemon/whisper/convention_drift.hpp"

#include "daemon/base/unicode.hpp"
#include "daemon/whisper/candidate.hpp"
#include "daemon/whisper/text.hpp"

namespace dadid::daemon::whisper {

std::optional<protocol::WhisperCandidate> detect_convention_drift(std::string_view current_approach,
                                                                  std::span<const RejectedDecision> rejected) {
  const auto approach = tokenize(current_approach);
  if (approach.size() < kMinApproachTokens) return std::nullopt;
  for (const auto& decision : rejected) {
    // Jaccard is shared tokens over the union: two sets of 3 sharing 1 give 1/5 = 0.2 and match,
    // while sets of 3 and 4 sharing 1 give 1/6, about 0.167, and are passed over.
    if (jaccard_tokens(approach, tokenize(decision.text)) < kDriftSimilarity) continue;
    protocol::WhisperCandidate c;
    c.id = "whisper_drift_" + decision.id;
    c.signal_class = protocol::SignalClass::kConventionDrift;
    c.one_line = "Heads up: a similar approach was previously rejected — " + decision.text;
    c.depth_content = "Situation: your approach resembles a rejected decision (" + decision.id +
                      "). Implication: it conflicts with a team convention. Action: review the prior decision before "
                      "proceeding.";
    c.memory_ids = {decision.id};
    c.evidence_refs = {decision.id};
    c.context_summary = unicode::first_chars(current_approach, kContextSummaryChars);
    return c;
  }
  return std::nullopt;
}

}  // namespace dadid::daemon::whisper
