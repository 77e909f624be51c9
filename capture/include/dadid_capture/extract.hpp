#pragma once

// Turning transcript entries into decisions with deterministic ids, and the
// check that every decision fits the shared record caps.

#include <string_view>
#include <vector>

#include "dadid_capture/error.hpp"
#include "dadid_capture/transcript.hpp"
#include "dadid_protocol/decision.hpp"

namespace dadid::capture {

// Finds the decisions of a transcript. Blocking: callers run it on a worker.
class DecisionExtractor {
 public:
  virtual ~DecisionExtractor() = default;
  virtual CaptureResult<std::vector<protocol::Decision>> extract(const ParsedTranscript& transcript,
                                                                 std::string_view created_at) const = 0;
};

// One decision per fixture entry, in order; never fails.
class FixtureDecisionExtractor final : public DecisionExtractor {
 public:
  CaptureResult<std::vector<protocol::Decision>> extract(const ParsedTranscript& transcript,
                                                         std::string_view created_at) const override;
};

// Claim and reasoning redacted; id "dec_{slug(claim, 48)}_{content_hash12}"
// over the redacted claim, the reasoning (or ""), kind, confidence, scope and
// session id (or ""). The quotes and the source are not part of the id.
protocol::Decision entry_to_decision(const FixtureEntry& entry, std::string_view created_at);

// Each decision must survive a round trip through the capped decoder; the
// first that does not is a Validation error naming it.
CaptureResult<void> validate_decision_caps(const std::vector<protocol::Decision>& decisions);

}  // namespace dadid::capture
