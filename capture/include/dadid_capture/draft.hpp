#pragma once

// Decision-record drafts: each fixture entry paired with its decision, with
// the supporting quotes located by line in the entry's source excerpt.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_capture/transcript.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_protocol/decision_record.hpp"

namespace dadid::capture {

// Quotes longer than this (after trimming and redaction) are not looked for.
inline constexpr std::size_t kLocatedQuoteMax = 600;

// The trimmed, redacted quote and the 1-based number of the first line that
// contains it (exact bytes); nothing when absent, empty, too long or not found.
std::optional<protocol::DecisionDraftQuote> locate(const std::optional<std::string>& quote,
                                                   const std::vector<std::string_view>& lines);

// The draft of one entry and its decision: needs a source and a decided quote
// found in it. Id "drf_" + the decision id.
std::optional<protocol::DecisionRecordDraft> draft_records(const FixtureEntry& entry,
                                                           const protocol::Decision& decision,
                                                           const std::optional<std::string>& repo,
                                                           std::string_view drafted_at);

// Pairs entries and decisions by position, up to the shorter list; never fails.
std::vector<protocol::DecisionRecordDraft> draft_from_transcript(std::string_view transcript,
                                                                 const std::vector<protocol::Decision>& decisions,
                                                                 const std::optional<std::string>& repo,
                                                                 std::string_view drafted_at);

}  // namespace dadid::capture
