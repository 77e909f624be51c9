/*
 * Matches commits and merges in one repository by their changed paths, then weighs the match
 * against retrieved memory to decide whether to propose a candidate. The paths are tested at two
 * levels: a broad set of needles admits the event, and a narrower set supplies the condition that
 * raises confidence. evaluate repeats the match itself, so it can be called without matches_event
 * first. The rule holds no state, and its result depends on the event and the hits alone.
 */
#include "daemon/rules/hooks_sanitizer_review.hpp"

#include <array>

#include "daemon/rules/memory_signals.hpp"

namespace dadid::daemon::rules {

namespace {

constexpr std::string_view kRepo = "vivuzedirivu-integrations";
constexpr std::array<std::string_view, 3> kMatchNeedles = {"sanitize", "prompt-context", "hooks"};
// Leaves out "hooks", so a path such as "src/hooks/a.ts" matches the rule without raising it and
// then needs a memory signal to yield a candidate.
constexpr std::array<std::string_view, 2> kRaiseNeedles = {"sanitize", "prompt-context"};
// Phrases are tried first, and all of these but "privacy" are phrases too, so "privacy" is the one
// term that can end in a weak signal.
constexpr std::array<std::string_view, 6> kTerms = {"privacy", "malformed", "nested",
                                                    "mismatched", "budget", "sanitizePromptContext"};
constexpr std::array<std::string_view, 5> kPhrases = {"malformed", "nested", "mismatched", "budget",
                                                      "sanitizePromptContext"};

}  // namespace

bool HooksSanitizerReviewRule::matches_event(const protocol::DadidEvent& event) const {
  if (event.repo != kRepo || !is_commit_or_merge(event)) return false;
  return any_path_starts_with(event.changed_paths, kHookSetupPrefix) ||
         any_path_includes_any(event.changed_paths, kMatchNeedles);
}

std::vector<std::string> HooksSanitizerReviewRule::query_seeds(const protocol::DadidEvent&) const {
  return {"hook sanitizer privacy boundary malformed tags", "sanitizePromptContext budget leakage",
          "analysis thinking scratchpad leak hook review"};
}

std::optional<protocol::GuidanceCandidate> HooksSanitizerReviewRule::evaluate(const protocol::DadidEvent& event,
                                                                              Hits hits) const {
  if (!matches_event(event)) return std::nullopt;
  const auto signal = match_memory_signals(flatten_excerpts(hits), MemorySignals{kTerms, kPhrases});
  const auto confidence = signal_confidence(any_path_includes_any(event.changed_paths, kRaiseNeedles), signal);
  if (!confidence) return std::nullopt;
  CandidateFields f;
  for (const auto& path : event.changed_paths) {
    // Keeps the paths that explain the finding. An event matched through the "hooks" needle alone
    // can leave this list empty, and the candidate then carries no evidence.
    if (path.starts_with(kHookSetupPrefix) || any_path_includes_any(std::span(&path, 1), kRaiseNeedles)) {
      f.evidence_paths.push_back(path);
    }
  }
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "Run hook sanitizer trust-boundary checks";
  f.reason =
      "Hook setup or sanitizer code changed and prior memory references malformed tag, budget, and prompt-context "
      "risks.";
  f.suggestion = "Review hook sanitizer trust-boundary behavior before merging this change.";
  f.action = "Review malformed nested tags, mismatched closes, repeated unsafe tags, and final emitted line lengths.";
  f.confidence = *confidence;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
