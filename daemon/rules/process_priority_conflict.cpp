/*
 * Warns when the stated intent shares words with a memory that records work as put aside.
 * Evaluation reduces the intent to a set of meaningful words, then goes through the hits in order,
 * skipping those without a de-priority mark. The first marked hit that shares at least two words
 * with the intent yields the candidate and is cited as its evidence, so the order of the hits
 * decides which memory is named.
 */
#include "daemon/rules/process_priority_conflict.hpp"

#include <algorithm>
#include <array>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::rules {

namespace {

// Words too common in priority notes to show a shared subject; left in, "team" and "priority"
// alone would reach the overlap of two.
constexpr std::array<std::string_view, 18> kStopWords = {
    "a",   "an",  "is",  "on",  "in",   "of",   "to",   "or",      "the",
    "for", "and", "new", "this", "work", "team", "feature", "priority", "iteration"};
// Stems in lower case, searched as substrings of lowered text: "depriorit" covers both
// "deprioritized" and "deprioritised".
constexpr std::array<std::string_view, 4> kDepriorityMarks = {"de-priorit", "depriorit", "not a priority", "on hold"};

bool is_depriority(std::string_view content) {
  const std::string lower = unicode::to_lower(content);
  for (std::string_view mark : kDepriorityMarks) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::set<std::string> ProcessPriorityConflictRule::meaningful_tokens(std::string_view text) {
  std::set<std::string> out;
  for (auto& token : tokenize_alnum(text)) {
    if (std::find(kStopWords.begin(), kStopWords.end(), token) == kStopWords.end()) out.insert(std::move(token));
  }
  return out;
}

bool ProcessPriorityConflictRule::matches_event(const protocol::DadidEvent& event) const {
  return metadata_string(event, "intent") != nullptr;
}

std::vector<std::string> ProcessPriorityConflictRule::query_seeds(const protocol::DadidEvent&) const {
  return {"team priority current iteration de-prioritized", "what is the team focused on this iteration",
          "priority record governed memory"};
}

std::optional<protocol::GuidanceCandidate> ProcessPriorityConflictRule::evaluate(const protocol::DadidEvent& event,
                                                                                 Hits hits) const {
  const std::string* intent = metadata_string(event, "intent");
  if (intent == nullptr || hits.empty()) return std::nullopt;
  const auto intent_tokens = meaningful_tokens(*intent);
  for (const auto& hit : hits) {
    if (!is_depriority(hit.content)) continue;
    std::size_t overlap = 0;
    for (const auto& token : meaningful_tokens(hit.content)) overlap += intent_tokens.contains(token) ? 1 : 0;
    // Intent "fix plugin cache" against "plugin cache work is on hold" shares "plugin" and
    // "cache", so 2 passes; against "cache is on hold" it shares 1 and is skipped. Both sides are
    // sets, so a repeated word counts once.
    if (overlap < 2) continue;
    CandidateFields f;
    f.rule_id = kId;
    f.category = kCategory;
    f.title = "Current work conflicts with the recorded team priority";
    f.reason = "Your stated intent overlaps with work the team has recorded as de-prioritized this iteration.";
    f.suggestion = "Confirm this is intentional, or realign with the current team priority before continuing.";
    f.action = "confirm_priority_conflict";
    f.confidence = protocol::Confidence::kHigh;
    auto candidate = build_candidate(f);
    // A hit without a memory id still raises the candidate, just without this evidence entry.
    if (hit.memory_id) candidate.evidence.push_back(protocol::EvidenceRef{protocol::EvidenceRef::Memory{*hit.memory_id}});
    return candidate;
  }
  return std::nullopt;
}

}  // namespace dadid::daemon::rules
