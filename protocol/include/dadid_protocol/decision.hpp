#pragma once

#include "dadid_protocol/confidence.hpp"
#include "dadid_json/record.hpp"
#include "dadid_protocol/memory.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

enum class DecisionKind { kArchitecture, kInterface, kSecurity, kProcess, kConvention, kOther };
constexpr auto json_enum(DecisionKind) {
  return json::enum_spec("DecisionKind", "architecture", "interface", "security", "process", "convention", "other");
}

enum class EntityKind { kRepo, kModule, kPerson, kTool };
constexpr auto json_enum(EntityKind) { return json::enum_spec("EntityKind", "repo", "module", "person", "tool"); }

// Review state. The ledger store enforces the moves between states.
enum class DecisionStatus { kProposed, kMerged, kSuperseded, kRejected };
constexpr auto json_enum(DecisionStatus) {
  return json::enum_spec("DecisionStatus", "proposed", "merged", "superseded", "rejected")
      .with_display("Proposed", "Merged", "Superseded", "Rejected");
}
// "Proposed", "Merged", "Superseded", "Rejected": the name shown inside messages.
std::string_view decision_status_name(DecisionStatus status);

inline constexpr std::size_t kDecisionIdCap = 512;
inline constexpr std::size_t kDecisionTextCap = 8192;
inline constexpr std::size_t kDecisionListCap = 1024;

// Something a decision touches.
struct DecisionEntity {
  EntityKind kind = EntityKind::kRepo;
  std::string name;

  friend bool operator==(const DecisionEntity&, const DecisionEntity&) = default;
};
DADID_JSON_RECORD(DecisionEntity);

// One engineering decision of the decision ledger. Timestamps are opaque text.
struct Decision {
  std::string id;
  std::string claim;
  std::optional<std::string> reasoning;
  DecisionKind kind = DecisionKind::kOther;
  std::vector<DecisionEntity> entities;  // omitted when empty
  Confidence confidence = Confidence::kMedium;
  DecisionStatus status = DecisionStatus::kProposed;
  MemoryScope scope = MemoryScope::kPersonal;
  std::optional<std::string> session_id;
  std::vector<std::string> provenance;  // omitted when empty
  std::string created_at;
  std::optional<std::string> superseded_by;
  std::optional<std::string> supersede_reason;
  std::optional<std::string> resolution_reason;
  std::optional<std::string> resolved_at;

  friend bool operator==(const Decision&, const Decision&) = default;
};
DADID_JSON_RECORD(Decision);

// "decision {key} exceeds 512-byte cap: {len} bytes" for an optional
// identifier field over the cap, else nothing.
std::optional<std::string> check_id_cap(std::string_view key, const std::optional<std::string>& value);

std::expected<Decision, json::DecodeError> read_decision(std::string_view text);
std::expected<Decision, json::DecodeError> read_decision_body(std::string_view body);
std::expected<Decision, json::DecodeError> read_decision_value(const nlohmann::json& value);
std::string write_decision(const Decision& decision);
nlohmann::json to_value(const Decision& decision);
nlohmann::json to_value(const std::vector<Decision>& decisions);

}  // namespace dadid::protocol
