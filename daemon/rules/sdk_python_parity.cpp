/*
 * Turns a commit or merge that touches src/ in one repository into advice to check the Python
 * port, if the changed paths or remembered notes support it. matches_event is the gate,
 * query_seeds gives fixed search texts whatever the event holds, and evaluate repeats the gate
 * before it weighs the hits, so it can be called on its own.
 */
#include "daemon/rules/sdk_python_parity.hpp"

#include <array>

#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

namespace {

constexpr std::string_view kRepo = "vivuzedirivu-sdk";
constexpr std::string_view kSourcePrefix = "src/";
constexpr std::array<std::string_view, 4> kRaiseNeedles = {"memory", "provider", "storage", "retrieval"};
constexpr std::array<std::string_view, 4> kTerms = {"python", "parity", "port", "source of truth"};
// A phrase gives a strong signal and a term a weak one; a note with "python parity" is strong
// although both its words are also terms.
constexpr std::array<std::string_view, 3> kPhrases = {"python sdk parity", "python parity", "source of truth"};

}  // namespace

bool SdkPythonParityRule::matches_event(const protocol::DadidEvent& event) const {
  return event.repo == kRepo && is_commit_or_merge(event) && any_path_starts_with(event.changed_paths, kSourcePrefix);
}

std::vector<std::string> SdkPythonParityRule::query_seeds(const protocol::DadidEvent&) const {
  return {"python sdk parity vivuzedirivu provider", "vivuzedirivu-python port source of truth",
          "sdk behavior requires python sdk matching change"};
}

std::optional<protocol::GuidanceCandidate> SdkPythonParityRule::evaluate(const protocol::DadidEvent& event,
                                                                         Hits hits) const {
  if (!matches_event(event)) return std::nullopt;
  const auto signal = match_memory_signals(flatten_excerpts(hits), MemorySignals{kTerms, kPhrases});
  // The needles are tried on the whole change, also on paths outside src/, which never become
  // evidence. Example: src/index.ts with the note "port it" has no needle and a weak signal, so it
  // ends at low.
  const auto confidence = signal_confidence(any_path_includes_any(event.changed_paths, kRaiseNeedles), signal);
  if (!confidence) return std::nullopt;
  CandidateFields f;
  for (const auto& path : event.changed_paths) {
    if (path.starts_with(kSourcePrefix)) f.evidence_paths.push_back(path);
  }
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "Check Python SDK parity";
  f.reason = "SDK source under src/ changed and prior memory references Python SDK parity as a follow-up.";
  f.suggestion = "Check whether vivuzedirivu-python needs a matching parity update.";
  f.action = "queue_parity_task";
  f.confidence = *confidence;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
