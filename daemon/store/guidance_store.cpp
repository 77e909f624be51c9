/*
 * Stores guidance as its full JSON beside copied-out columns such as the event id and dedupe key,
 * and rebuilds cards from that JSON alone when reading. An insert runs on a connection the caller
 * passes in, so the row stands or falls with the caller's transaction; reads take their own
 * connection from the pool. The list calls gather all texts before decoding, while the streaming
 * call decodes each row as it steps.
 */
#include "daemon/store/guidance_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

Result<std::vector<protocol::Guidance>> read_guidance_rows(Statement& st) {
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(st));
  return rows::decode_all<protocol::Guidance>(stored, "deserialize guidance",
                                              [](const std::string& t) { return protocol::read_guidance(t); });
}

}  // namespace

Result<bool> GuidanceStore::insert_guidance_row(Connection& tx, const protocol::Guidance& guidance,
                                                std::string_view guidance_json) {
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, title, raw_json) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          "insert guidance"));
  const auto& c = guidance.candidate;
  DADID_TRY(st.bind_all(guidance.id, guidance.event_id, guidance.created_at, guidance.dedupe_key, c.rule_id, c.category,
                        json::to_wire(c.confidence), c.title, guidance_json));
  // The result is kept instead of being passed on at once, because a uniqueness failure is an
  // ordinary answer here (false) and not an error.
  auto r = st.run();
  // The id is fresh and random, so a uniqueness failure is the dedupe key.
  if (!r && st.failed_on_unique()) return false;
  if (!r) return fail(r.error());
  return true;
}

Result<std::vector<protocol::Guidance>> GuidanceStore::list_recent(std::int64_t limit) const {
  constexpr std::string_view kContext = "list recent guidance";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("SELECT raw_json FROM guidance ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                       std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  return read_guidance_rows(st);
}

Result<void> GuidanceStore::each_recent(std::int64_t limit,
                                       const std::function<bool(protocol::Guidance&&)>& each) const {
  constexpr std::string_view kContext = "list recent guidance";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("SELECT raw_json FROM guidance ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                       std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  // The pooled connection and the open statement stay held while `each` runs, so a slow callback
  // keeps them occupied. A card that fails to decode ends the walk with an error even though
  // earlier cards were already handed over; a false answer ends it with success.
  for (;;) {
    DADID_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) return {};
    auto card = protocol::read_guidance(st.column_text(0));
    if (!card) return fail(db_error("deserialize guidance", card.error().text()));
    if (!each(std::move(*card))) return {};
  }
}

Result<std::vector<protocol::Guidance>> GuidanceStore::list_for_event(std::string_view event_id) const {
  constexpr std::string_view kContext = "list guidance";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare("SELECT raw_json FROM guidance WHERE event_id = ? ORDER BY created_at ASC, rowid ASC",
                             std::string(kContext)));
  DADID_TRY(st.bind(1, event_id));
  return read_guidance_rows(st);
}

}  // namespace dadid::daemon::store
