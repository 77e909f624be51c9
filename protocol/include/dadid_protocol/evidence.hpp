#pragma once

#include "dadid_json/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dadid::protocol {

// The one pointer type through which a record names what it rests on. It
// holds identifiers only, never the content pointed at. Written as one JSON
// object whose "kind" names the variant, followed by the variant's keys.
struct EvidenceRef {
  struct File {
    std::string path;
    std::optional<std::uint32_t> line_start;
    std::optional<std::uint32_t> line_end;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Memory {
    std::string memory_id;
    friend bool operator==(const Memory&, const Memory&) = default;
  };
  struct Audit {
    std::string audit_id;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  struct SessionEvent {
    std::string event_id;
    friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
  };
  struct SessionArtifact {
    std::string artifact_id;
    friend bool operator==(const SessionArtifact&, const SessionArtifact&) = default;
  };
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };
  struct RuleCandidateSource {
    std::string candidate_id;
    std::string source_hash;
    friend bool operator==(const RuleCandidateSource&, const RuleCandidateSource&) = default;
  };
  // Variants in declaration order; the index is the kind.
  using Value = std::variant<File, Memory, Audit, SessionEvent, SessionArtifact, Url, RuleCandidateSource>;
  enum class Kind { kFile, kMemory, kAudit, kSessionEvent, kSessionArtifact, kUrl, kRuleCandidateSource };

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};
constexpr auto json_enum(EvidenceRef::Kind) {
  return json::enum_spec("EvidenceRef", "file", "memory", "audit", "sessionEvent", "sessionArtifact", "url",
                         "ruleCandidateSource");
}
DADID_JSON_RECORD(EvidenceRef);

std::expected<EvidenceRef, json::DecodeError> read_evidence_ref(std::string_view text);
std::expected<std::vector<EvidenceRef>, json::DecodeError> read_evidence_refs(std::string_view text);
std::string write_evidence_ref(const EvidenceRef& ref);
std::string write_evidence_refs(const std::vector<EvidenceRef>& refs);
// The generic value, as the canonical audit payload holds it.
nlohmann::json to_value(const EvidenceRef& ref);

}  // namespace dadid::protocol
