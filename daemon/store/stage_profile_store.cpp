/*
 * Turns an event's stage metadata into a workflow profile and keeps it in a SQLite table. The
 * caller passes the derived profile to upsert, which writes it both as separate columns and as
 * JSON. Reading decodes only the JSON; the columns serve for conflict matching and ordering. Both
 * store methods borrow a pool connection for the length of the call and prefix database failures
 * with their step name.
 */
#include "daemon/store/stage_profile_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

constexpr std::size_t kSummaryChars = 200;

// Null covers both a missing key and a value of another type. The pointer refers into the event's
// metadata, so it is valid only while the event lives unchanged.
const std::string* text_value(const protocol::DadidEvent& event, const std::string& key) {
  auto it = event.metadata.find(key);
  if (it == event.metadata.end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

// Only a real boolean decides the gate: false means unmet, while a missing key or a text such as
// "true" stays unknown.
protocol::GateStatus gate(const protocol::DadidEvent& event, const std::string& key) {
  auto it = event.metadata.find(key);
  if (it == event.metadata.end()) return protocol::GateStatus::kUnknown;
  const bool* observed = std::get_if<bool>(&it->second.value);
  if (observed == nullptr) return protocol::GateStatus::kUnknown;
  return *observed ? protocol::GateStatus::kMet : protocol::GateStatus::kUnmet;
}

// The first `chars` characters of UTF-8 text; a character is never split.
std::string first_chars(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have 10 as their top bits, so any other byte starts a character.
    if ((byte & 0xC0) != 0x80) {
      // The cut waits for the start of the next character. For "aéb" and a limit of 2, the bytes
      // are 61 C3 A9 62: the count reaches 2 at C3, A9 is skipped, and 62 triggers the cut after
      // three bytes, giving "aé". Text with no more characters than the limit comes back whole.
      if (seen == chars) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

std::optional<protocol::WorkflowStageProfile> profile_from_stage_event(const protocol::DadidEvent& event,
                                                                       std::string_view updated_at) {
  const std::string* stage_word = text_value(event, "stage");
  if (stage_word == nullptr) return std::nullopt;
  auto stage = pj::from_wire<protocol::WorkflowStage>(*stage_word);
  if (!stage) return std::nullopt;

  const std::string* developer = text_value(event, "developer_id");
  const std::string* project = text_value(event, "project");
  const std::string* summary = text_value(event, "activity_summary");
  const std::string* visibility = text_value(event, "visibility");

  protocol::WorkflowStageProfile p;
  p.developer_id = developer != nullptr ? *developer : std::string("local");
  p.project = project != nullptr ? *project : event.repo;
  // Computed after the fallbacks above, so the id matches the developer and project actually
  // stored.
  p.id = protocol::WorkflowStageProfile::profile_id(p.developer_id, p.project);
  p.stage = *stage;
  p.spec_review_gate = gate(event, "spec_review_observed");
  p.plan_review_gate = gate(event, "plan_review_observed");
  // A summary that is present but empty is kept; the event's own summary stands in only when the
  // metadata has no text.
  p.last_activity_summary = first_chars(summary != nullptr ? *summary : event.summary, kSummaryChars);
  // Only the exact word "team" widens visibility; any other value stays local.
  p.visibility = visibility != nullptr && *visibility == "team" ? protocol::ProfileVisibility::kTeam
                                                                : protocol::ProfileVisibility::kLocal;
  p.updated_at = std::string(updated_at);
  return p;
}

Result<void> WorkflowStageProfileStore::upsert(const protocol::WorkflowStageProfile& profile) const {
  const std::string json = profile.serialize();
  constexpr std::string_view kContext = "upsert stage profile";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The conflict target needs a unique constraint on (developer_id, project). The columns and the
  // JSON must be updated together, because list_all returns what the JSON says.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "INSERT INTO workflow_stage_profiles (id, developer_id, project, stage, visibility, updated_at, raw_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(developer_id, project) DO UPDATE SET stage = excluded.stage, "
          "visibility = excluded.visibility, updated_at = excluded.updated_at, raw_json = excluded.raw_json",
          std::string(kContext)));
  DADID_TRY(st.bind_all(profile.id, profile.developer_id, profile.project, pj::to_wire(profile.stage),
                        pj::to_wire(profile.visibility), profile.updated_at, json));
  return st.run();
}

Result<std::vector<protocol::WorkflowStageProfile>> WorkflowStageProfileStore::list_all() const {
  constexpr std::string_view kContext = "list all stage profiles";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The timestamps are stored from strings, so newest-first order relies on callers using a format
  // whose text order is time order.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT raw_json FROM workflow_stage_profiles ORDER BY updated_at DESC",
                                                std::string(kContext)));
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(st));
  return rows::decode_all<protocol::WorkflowStageProfile>(
      stored, "deserialize stage profile",
      [](const std::string& t) { return protocol::WorkflowStageProfile::deserialize(t); });
}

}  // namespace dadid::daemon::store
