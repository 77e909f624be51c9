/*
 * Builds pending draft records by finding the quotes of each transcript entry in that entry's own
 * source text. draft_from_transcript parses the transcript again and pairs entries with decisions
 * by position, so the decisions must be in entry order. Both quote and source are redacted before
 * matching, so drafts carry only redacted quotes.
 */
#include "dadid_capture/draft.hpp"

#include <cstdint>
#include <limits>

#include "dadid_capture/redact_text.hpp"
#include "text.hpp"

namespace dadid::capture {

std::optional<protocol::DecisionDraftQuote> locate(const std::optional<std::string>& quote,
                                                   const std::vector<std::string_view>& lines) {
  if (!quote) return std::nullopt;
  std::string text = redact_text(detail::trim_white_space(*quote));
  if (text.empty() || text.size() > kLocatedQuoteMax || lines.empty()) return std::nullopt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) == std::string_view::npos) continue;
    // Keeps i + 1 within 32 bits.
    if (i >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return protocol::DecisionDraftQuote{std::move(text), static_cast<std::uint32_t>(i + 1)};
  }
  return std::nullopt;
}

std::optional<protocol::DecisionRecordDraft> draft_records(const FixtureEntry& entry,
                                                           const protocol::Decision& decision,
                                                           const std::optional<std::string>& repo,
                                                           std::string_view drafted_at) {
  if (!entry.source) return std::nullopt;
  const std::string source = redact_text(*entry.source);
  // The lines are views into source, which must outlive each locate call below.
  const auto lines = detail::split_lines(source);
  auto decided = locate(entry.decided_quote, lines);
  // The decided quote is mandatory; a missing rejected or constraint quote only leaves its field
  // empty.
  if (!decided) return std::nullopt;
  protocol::DecisionRecordDraft draft;
  draft.id = "drf_" + decision.id;
  draft.decision_id = decision.id;
  draft.session_id = decision.session_id;
  draft.repo = repo;
  draft.kind = decision.kind;
  draft.decided = std::move(*decided);
  draft.rejected = locate(entry.rejected_quote, lines);
  draft.constraint = locate(entry.constraint_quote, lines);
  draft.status = protocol::DecisionDraftStatus::kPending;
  draft.drafted_at = std::string(drafted_at);
  draft.surfaced_count = 0;
  return draft;
}

std::vector<protocol::DecisionRecordDraft> draft_from_transcript(std::string_view transcript,
                                                                 const std::vector<protocol::Decision>& decisions,
                                                                 const std::optional<std::string>& repo,
                                                                 std::string_view drafted_at) {
  const ParsedTranscript parsed = transcript::parse(transcript);
  std::vector<protocol::DecisionRecordDraft> out;
  const std::size_t pairs = std::min(parsed.entries.size(), decisions.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (auto d = draft_records(parsed.entries[i], decisions[i], repo, drafted_at)) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace dadid::capture
