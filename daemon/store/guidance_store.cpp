#include "daemon/store/guidance_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

Result<std::vector<protocol::Guidance>> read_guidance_rows(Statement& st) {
  auto stored = rows::texts(st);
  if (!stored) return fail(stored.error());
  return rows::decode_all<protocol::Guidance>(*stored, "deserialize guidance",
                                              [](const std::string& t) { return protocol::read_guidance(t); });
}

}  // namespace

Result<bool> GuidanceStore::insert_guidance_row(Connection& tx, const protocol::Guidance& guidance,
                                                std::string_view guidance_json) {
  auto st = tx.prepare(
      "INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "insert guidance");
  if (!st) return fail(st.error());
  const auto& c = guidance.candidate;
  if (auto b = st->bind_all(guidance.id, guidance.event_id, guidance.created_at, guidance.dedupe_key, c.rule_id,
                            c.category, json::to_wire(c.confidence), c.title, guidance_json);
      !b)
    return fail(b.error());
  auto r = st->run();
  // The id is fresh and random, so a uniqueness failure is the dedupe key.
  if (!r && st->failed_on_unique()) return false;
  if (!r) return fail(r.error());
  return true;
}

Result<std::vector<protocol::Guidance>> GuidanceStore::list_recent(std::int64_t limit) const {
  constexpr std::string_view kContext = "list recent guidance";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT raw_json FROM guidance ORDER BY created_at DESC, rowid DESC LIMIT ?",
                             std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, limit); !b) return fail(b.error());
  return read_guidance_rows(*st);
}

Result<std::vector<protocol::Guidance>> GuidanceStore::list_for_event(std::string_view event_id) const {
  constexpr std::string_view kContext = "list guidance";
  auto conn = rows::acquire(pool_, kContext);
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT raw_json FROM guidance WHERE event_id = ? ORDER BY created_at ASC, rowid ASC",
                             std::string(kContext));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, event_id); !b) return fail(b.error());
  return read_guidance_rows(*st);
}

}  // namespace dadid::daemon::store
