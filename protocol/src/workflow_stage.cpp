/*
 * Converts workflow stage profiles to and from JSON text and derives a shorter recap from them. A
 * recap replaces the profile's two gate statuses with a list of the gates still open, which
 * from_profile gets from open_gate_names. Decoding problems come back as a DecodeError in the
 * result.
 */
#include "dadid_protocol/workflow_stage.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

using Profile = WorkflowStageProfile;

constexpr auto kProfile = json::record<Profile>(
    "WorkflowStageProfile",
    json::required("id", &Profile::id),
    json::required("developerId", &Profile::developer_id),
    json::required("project", &Profile::project),
    json::required("stage", &Profile::stage),
    json::required("specReviewGate", &Profile::spec_review_gate),
    json::required("planReviewGate", &Profile::plan_review_gate),
    json::required("lastActivitySummary", &Profile::last_activity_summary),
    json::required("visibility", &Profile::visibility),
    json::required("updatedAt", &Profile::updated_at));

constexpr auto kRecap = json::record<RecapEnvelope>(
    "RecapEnvelope",
    json::required("subject", &RecapEnvelope::subject),
    json::required("stage", &RecapEnvelope::stage),
    json::required("openGates", &RecapEnvelope::open_gates),
    json::required("lastActivitySummary", &RecapEnvelope::last_activity_summary),
    json::required("updatedAt", &RecapEnvelope::updated_at));

}  // namespace

DADID_JSON_RECORD_IMPL(WorkflowStageProfile, kProfile)
DADID_JSON_RECORD_IMPL(RecapEnvelope, kRecap)

std::string WorkflowStageProfile::profile_id(std::string_view developer_id, std::string_view project) {
  // The id depends on the two arguments alone, inserted as they are: "dev1" and "app" give
  // "profile_dev1_app".
  return fmt::format("profile_{}_{}", developer_id, project);
}

std::vector<std::string> WorkflowStageProfile::open_gate_names(const WorkflowStageProfile& profile) {
  std::vector<std::string> names;
  // Any status other than kMet counts as open. The order is fixed, spec before plan, and the list
  // is empty when both gates are met.
  if (profile.spec_review_gate != GateStatus::kMet) names.emplace_back("spec_review");
  if (profile.plan_review_gate != GateStatus::kMet) names.emplace_back("plan_review");
  return names;
}

std::string WorkflowStageProfile::serialize() const { return json::write(*this); }

std::expected<WorkflowStageProfile, json::DecodeError> WorkflowStageProfile::deserialize(std::string_view text) {
  return json::read_text<WorkflowStageProfile>(text);
}

RecapEnvelope RecapEnvelope::from_profile(const WorkflowStageProfile& profile) {
  // The values are matched to RecapEnvelope's members by position, so a change in the order of
  // those members must be repeated here.
  return RecapEnvelope{profile.project, profile.stage, WorkflowStageProfile::open_gate_names(profile),
                       profile.last_activity_summary, profile.updated_at};
}

nlohmann::json to_value(const std::vector<RecapEnvelope>& recaps) { return json::to_value(recaps); }

}  // namespace dadid::protocol
