#include "daemon/store/stage_profile_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = protocol::json;

Result<void> WorkflowStageProfileStore::upsert(const protocol::WorkflowStageProfile& profile) const {
  const std::string json = profile.serialize();
  constexpr std::string_view kContext = "upsert stage profile";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "INSERT INTO workflow_stage_profiles (id, developer_id, project, stage, visibility, updated_at, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(developer_id, project) DO UPDATE SET stage = excluded.stage, "
      "visibility = excluded.visibility, updated_at = excluded.updated_at, raw_json = excluded.raw_json",
      std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(profile.id, profile.developer_id, profile.project, pj::to_wire(profile.stage),
                            pj::to_wire(profile.visibility), profile.updated_at, json);
      !b)
    return fail(b.error());
  return st->run();
}

Result<std::vector<protocol::WorkflowStageProfile>> WorkflowStageProfileStore::list_all() const {
  constexpr std::string_view kContext = "list all stage profiles";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT raw_json FROM workflow_stage_profiles ORDER BY updated_at DESC",
                             std::string(kContext));
  if (!st) return fail(st.error());
  auto stored = rows::texts(*st);
  if (!stored) return fail(stored.error());
  return rows::decode_all<protocol::WorkflowStageProfile>(
      *stored, "deserialize stage profile",
      [](const std::string& t) { return protocol::WorkflowStageProfile::deserialize(t); });
}

}  // namespace dadid::daemon::store
