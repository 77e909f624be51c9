/*
 * Reads and writes audit records as JSON, and builds a second form of a record, the canonical
 * payload, for which equal content must give equal JSON. The payload holds each field of the
 * record table except recordHash, and shows absent values as null.
 */
#include "dadid_protocol/audit.hpp"

namespace dadid::protocol {

namespace {

// Unlike the session tables, this one refuses a key it doesn't know. canonical_payload copies
// named fields, so an extra key would otherwise have no effect on the payload.
constexpr auto kAuditRecord = json::record<AuditRecord>(
                                  "AuditRecord",
                                  json::required("id", &AuditRecord::id),
                                  json::required("occurredAt", &AuditRecord::occurred_at),
                                  json::required("actor", &AuditRecord::actor),
                                  json::required("action", &AuditRecord::action),
                                  json::optional("targetId", &AuditRecord::target_id),
                                  json::optional("workspaceId", &AuditRecord::workspace_id),
                                  json::required("evidence", &AuditRecord::evidence),
                                  json::optional("detail", &AuditRecord::detail),
                                  json::optional("prevRecordHash", &AuditRecord::prev_record_hash),
                                  json::required("recordHash", &AuditRecord::record_hash))
                                  .deny_unknown_fields()
                                  .objects_only();

// Keeps an absent value distinct from an empty string: the first becomes null, the second "".
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

DADID_JSON_RECORD_IMPL(AuditRecord, kAuditRecord)

std::string_view display_name(AuditAction action) {
  // Indexed by the enumerator's number, so the order must match the enum. The payload uses the
  // wire name instead, and rewording a name here leaves it unchanged.
  static constexpr std::string_view kNames[] = {
      "GuidanceIssued",      "FeedbackRecorded",   "RulePromoted",        "RuleRejected",
      "MemoryWritten",       "PolicyApplied",      "DraftAccepted",       "DraftCorrected",
      "DraftRejected",       "MemoryShareDecision", "SessionDeleted",     "MemoryDeleted",
      "MergeGuardEvaluated", "MergeGuardBypassed", "MergeGuardModeChanged", "DecisionMerged",
      "DecisionRejected",    "DecisionSuperseded", "DecisionEdited",      "DecisionPromoted",
      "DecisionKeptPrivate",
  };
  return kNames[static_cast<std::size_t>(action)];
}

std::expected<AuditRecord, json::DecodeError> read_audit_record(std::string_view text) {
  return json::read_text<AuditRecord>(text);
}

std::string write_audit_record(const AuditRecord& record) { return json::write(record); }

// The default nlohmann object sorts its keys, so the order of the assignments below doesn't affect
// the output. Evidence is an array and keeps the record's order, so swapping two references gives
// a different payload.
nlohmann::json canonical_payload(const AuditRecord& record) {
  nlohmann::json evidence = nlohmann::json::array();
  for (const auto& e : record.evidence) evidence.push_back(to_value(e));
  nlohmann::json p = nlohmann::json::object();
  p["action"] = std::string(json::to_wire(record.action));
  p["actor"] = record.actor;
  // A detail that holds JSON null gives the same payload as no detail.
  p["detail"] = record.detail ? *record.detail : nlohmann::json(nullptr);
  p["evidence"] = std::move(evidence);
  p["id"] = record.id;
  p["occurredAt"] = record.occurred_at;
  // Including the previous record's hash makes this payload depend on the record before it.
  p["prevRecordHash"] = or_null(record.prev_record_hash);
  p["targetId"] = or_null(record.target_id);
  p["workspaceId"] = or_null(record.workspace_id);
  return p;
}

}  // namespace dadid::protocol
