/*
 * Turns memory hits into prior-solution candidates, building the texts from the hit's content and
 * citing the hit's memory as the only evidence.
 */
#include "daemon/whisper/candidate.hpp"

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::whisper {

std::vector<protocol::WhisperCandidate> generate_candidates(std::string_view context,
                                                            std::span<const protocol::MemoryHit> hits) {
  // Cut once, since every candidate of this call carries the same summary.
  const std::string summary(unicode::first_chars(context, kContextSummaryChars));
  std::vector<protocol::WhisperCandidate> out;
  for (const auto& hit : hits) {
    // The id is needed for the candidate's own id and for its references.
    if (!hit.memory_id) continue;
    const std::string& memory_id = *hit.memory_id;
    protocol::WhisperCandidate c;
    c.id = "whisper_prior_" + memory_id;
    c.signal_class = protocol::SignalClass::kPriorSolution;
    c.one_line = "A teammate solved something similar: ";
    // Only the excerpt is limited to 100 characters; the lead-in comes on top, and depth_content
    // holds the full text.
    c.one_line += unicode::first_chars(hit.content, kOneLineChars);
    c.depth_content =
        "Situation: your context matches a prior session. Implication: the resolution may apply. Action: open the "
        "cited memory. Memory: " +
        hit.content;
    c.memory_ids = {memory_id};
    c.evidence_refs = {memory_id};
    c.context_summary = summary;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace dadid::daemon::whisper
