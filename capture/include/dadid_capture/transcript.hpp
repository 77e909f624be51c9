#pragma once

// Fixture transcripts: decisions already extracted, one entry per decision,
// either as one object {"entries": [...]} or as one entry per line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/confidence.hpp"
#include "dadid_protocol/decision.hpp"
#include "dadid_json/record.hpp"
#include "dadid_protocol/memory.hpp"

namespace dadid::capture {

// One decision as a fixture transcript writes it. Unknown keys are ignored;
// an entry may also be an array of the ten values in this order.
struct FixtureEntry {
  std::string claim;
  std::optional<std::string> reasoning;
  protocol::DecisionKind kind = protocol::DecisionKind::kOther;
  protocol::Confidence confidence = protocol::Confidence::kMedium;
  protocol::MemoryScope scope = protocol::MemoryScope::kWorkspace;
  std::optional<std::string> session_id;
  std::optional<std::string> decided_quote;
  std::optional<std::string> rejected_quote;
  std::optional<std::string> constraint_quote;
  std::optional<std::string> source;  // the excerpt the quotes are found in

  friend bool operator==(const FixtureEntry&, const FixtureEntry&) = default;
};
DADID_JSON_RECORD(FixtureEntry);

struct FixtureTranscript {
  std::vector<FixtureEntry> entries;
};
DADID_JSON_RECORD(FixtureTranscript);

struct ParsedTranscript {
  std::vector<FixtureEntry> entries;
  std::string text;  // the whole text, or the lines that decoded
};

namespace transcript {

// Never fails: the object form when the whole text decodes as one, otherwise
// one entry per decodable line (other lines are passed over).
ParsedTranscript parse(std::string_view text);

}  // namespace transcript

}  // namespace dadid::capture
