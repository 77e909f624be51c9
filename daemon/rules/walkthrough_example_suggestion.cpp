/*
 * Suggests a follow-up edit when a commit or merge in one particular repo changes one particular
 * file. The memory searches are fixed texts, and the hits they bring back influence only the
 * confidence of the candidate, not whether there is one.
 */
#include "daemon/rules/walkthrough_example_suggestion.hpp"

#include <array>

#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

namespace {

constexpr std::string_view kRepo = "tidepool";
constexpr std::string_view kExampleFile = "example.txt";
constexpr std::array<std::string_view, 3> kTerms = {"loop walkthrough demo initialized",
                                                    "example.txt updated and committed", "reflect the original update"};
constexpr std::array<std::string_view, 2> kPhrases = {"because example.txt was updated and committed",
                                                      "updated again to reflect the original update"};

}  // namespace

// Both comparisons are exact and cover the whole path, so "docs/example.txt" does not match. The
// repo and kind are tested first, which spares other events the walk through their paths.
bool WalkthroughExampleSuggestionRule::event_touches_example_file(const protocol::DadidEvent& event) {
  if (event.repo != kRepo || !is_commit_or_merge(event)) return false;
  return std::any_of(event.changed_paths.begin(), event.changed_paths.end(),
                     [](const std::string& p) { return p == kExampleFile; });
}

bool WalkthroughExampleSuggestionRule::matches_event(const protocol::DadidEvent& event) const {
  return event_touches_example_file(event);
}

// The event is ignored: every matching event searches memory with the same three texts.
std::vector<std::string> WalkthroughExampleSuggestionRule::query_seeds(const protocol::DadidEvent&) const {
  return {"loop walkthrough demo initialized for tidepool", "example.txt updated and committed during walkthrough",
          "because example.txt was updated and committed reflect original update"};
}

std::optional<protocol::GuidanceCandidate> WalkthroughExampleSuggestionRule::evaluate(
    const protocol::DadidEvent& event, Hits hits) const {
  if (!matches_event(event)) return std::nullopt;
  // No condition of its own: a matching event always yields a candidate.
  const auto signal = match_memory_signals(flatten_excerpts(hits), MemorySignals{kTerms, kPhrases});
  CandidateFields f;
  // A matching event has this very path among its changes, so the constant can be cited without
  // looking it up again.
  f.evidence_paths = {std::string(kExampleFile)};
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "Update the walkthrough example after the demo commit";
  f.reason =
      "example.txt changed in tidepool and VivuzeDirivu returned walkthrough workflow memory that can imply a "
      "follow-up edit.";
  f.suggestion = "You might want to apply the retrieved walkthrough follow-up pattern.";
  f.action =
      "Use target repo tidepool on the current branch. Review the current event, example.txt, and retrieved memory "
      "excerpts. Derive the next edit from the workflow pattern in memory instead of copying the rule draft. Run pnpm "
      "run build, pnpm run typecheck, pnpm test, fallow, and git diff --check. Then mark this suggestion accepted when "
      "the edit and validation are complete.";
  // The dereference is unchecked. It relies on signal_confidence giving a value whenever its first
  // argument is true, even when there are no hits; a change there that returned nothing would make
  // this undefined behaviour.
  f.confidence = *signal_confidence(true, signal);
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
