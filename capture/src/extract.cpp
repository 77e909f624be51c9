/*
 * Turns parsed transcript entries into proposed decisions and checks that decisions survive a trip
 * through their JSON form. Free text is redacted before it is stored or hashed, so neither a
 * decision's text nor its id depends on what was redacted.
 */
#include "dadid_capture/extract.hpp"

#include <fmt/format.h>

#include <exception>

#include "dadid_capture/ids.hpp"
#include "dadid_capture/redact_text.hpp"

namespace dadid::capture {

namespace pj = ::dadid::json;

constexpr std::size_t kClaimSlugMax = 48;

protocol::Decision entry_to_decision(const FixtureEntry& entry, std::string_view created_at) {
  protocol::Decision d;
  d.claim = redact_text(entry.claim);
  if (entry.reasoning) d.reasoning = redact_text(*entry.reasoning);
  const std::string empty;
  // Hashes the content but not created_at, so extracting the same entry again at another time
  // gives the same id. An absent reasoning and an empty one hash alike.
  const std::string hash = content_hash12({
      d.claim,
      d.reasoning ? *d.reasoning : empty,
      pj::to_wire(entry.kind),
      pj::to_wire(entry.confidence),
      pj::to_wire(entry.scope),
      entry.session_id ? *entry.session_id : empty,
  });
  d.id = fmt::format("dec_{}_{}", slug(d.claim, kClaimSlugMax), hash);
  d.kind = entry.kind;
  d.confidence = entry.confidence;
  d.scope = entry.scope;
  d.status = protocol::DecisionStatus::kProposed;
  d.session_id = entry.session_id;
  d.created_at = std::string(created_at);
  return d;
}

CaptureResult<std::vector<protocol::Decision>> FixtureDecisionExtractor::extract(const ParsedTranscript& transcript,
                                                                                 std::string_view created_at) const {
  std::vector<protocol::Decision> out;
  out.reserve(transcript.entries.size());
  for (const auto& entry : transcript.entries) out.push_back(entry_to_decision(entry, created_at));
  return out;
}

// Writes each decision to JSON and reads it back, so the reader's own rules decide what is
// accepted. The first failure ends the check, and an encoding exception becomes a validation error
// instead of escaping.
CaptureResult<void> validate_decision_caps(const std::vector<protocol::Decision>& decisions) {
  for (const auto& d : decisions) {
    nlohmann::json value;
    try {
      value = protocol::to_value(d);
    } catch (const std::exception& e) {
      return std::unexpected(CaptureError::validation(fmt::format("decision '{}' is not encodable: {}", d.id, e.what())));
    }
    if (auto back = protocol::read_decision_value(value); !back) {
      return std::unexpected(
          CaptureError::validation(fmt::format("fixture decision '{}' rejected: {}", d.id, back.error().text())));
    }
  }
  return {};
}

}  // namespace dadid::capture
