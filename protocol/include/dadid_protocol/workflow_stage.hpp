#pragma once

#include "dadid_json/record.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

enum class WorkflowStage { kBrainstorm, kPlan, kExecute };
constexpr auto json_enum(WorkflowStage) { return json::enum_spec("WorkflowStage", "brainstorm", "plan", "execute"); }

// State of one review gate.
enum class GateStatus { kMet, kUnmet, kUnknown };
constexpr auto json_enum(GateStatus) { return json::enum_spec("GateStatus", "met", "unmet", "unknown"); }

enum class ProfileVisibility { kLocal, kTeam };
constexpr auto json_enum(ProfileVisibility) { return json::enum_spec("ProfileVisibility", "local", "team"); }

// Where one developer stands in one project's workflow.
struct WorkflowStageProfile {
  std::string id;
  std::string developer_id;
  std::string project;
  WorkflowStage stage = WorkflowStage::kBrainstorm;
  GateStatus spec_review_gate = GateStatus::kUnknown;
  GateStatus plan_review_gate = GateStatus::kUnknown;
  std::string last_activity_summary;
  ProfileVisibility visibility = ProfileVisibility::kLocal;
  std::string updated_at;

  // "profile_{developer_id}_{project}", both inserted as given.
  static std::string profile_id(std::string_view developer_id, std::string_view project);
  // "spec_review" then "plan_review", each when that gate is not met.
  static std::vector<std::string> open_gate_names(const WorkflowStageProfile& profile);

  std::string serialize() const;
  static std::expected<WorkflowStageProfile, json::DecodeError> deserialize(std::string_view text);

  friend bool operator==(const WorkflowStageProfile&, const WorkflowStageProfile&) = default;
};
DADID_JSON_RECORD(WorkflowStageProfile);

// The short recap of one profile.
struct RecapEnvelope {
  std::string subject;
  WorkflowStage stage = WorkflowStage::kBrainstorm;
  std::vector<std::string> open_gates;
  std::string last_activity_summary;
  std::string updated_at;

  static RecapEnvelope from_profile(const WorkflowStageProfile& profile);

  friend bool operator==(const RecapEnvelope&, const RecapEnvelope&) = default;
};
DADID_JSON_RECORD(RecapEnvelope);

// Recaps as a generic value (each envelope's keys sorted when written).
nlohmann::json to_value(const std::vector<RecapEnvelope>& recaps);

}  // namespace dadid::protocol
