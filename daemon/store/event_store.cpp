/*
 * Stores events as JSON beside filterable columns and reads them back in pages ordered by ingest
 * number. A reader starts with list_from_start and goes on with list_after_seq, passing the last
 * number it received. Both collect the raw rows first and then decode them through
 * decode_seq_rows. Inserting uses the caller's transaction and leaves the commit to it.
 */
#include "daemon/store/event_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// Relies on the query selecting the number as column 0 and the JSON as column 1.
Result<std::vector<SeqEvent>> read_seq_rows(Statement& st) {
  std::vector<std::pair<std::int64_t, std::string>> stored;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) { stored.emplace_back(s.column_int64(0), s.column_text(1)); }));
  return EventStore::decode_seq_rows(std::move(stored));
}

}  // namespace

Result<void> EventStore::insert_event_row_with_sync_mode(Connection& tx, const protocol::DadidEvent& event,
                                                         std::string_view event_json, bool no_sync) {
  constexpr std::string_view kContext = "insert event";
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare("INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, commit_sha, "
                 "agent_session_id, summary, raw_json, no_sync) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 std::string(kContext)));
  const std::string_view kind = json::to_wire(event.kind);
  DADID_TRY(st.bind_all(event.id, kind, event.occurred_at, event.observed_at, event.workspace_root, event.repo,
                        event.branch, event.commit, event.agent_session_id, event.summary, event_json,
                        std::int64_t{no_sync ? 1 : 0}));
  auto r = st.run();
  if (!r && st.failed_on_unique()) {
    // Only the id is unique in this table: the event is already stored.
    std::string_view cause = r.error().payload();
    // Drops the "insert event: " prefix, 12 characters plus 2 for the colon and space, so that
    // only the cause is quoted. The min keeps a shorter message from being cut past its end, which
    // would be undefined behaviour.
    cause.remove_prefix(std::min(cause.size(), kContext.size() + 2));
    return fail(DaemonError::duplicate(fmt::format("event id {}: {}", event.id, cause)));
  }
  return r;
}

Result<std::vector<SeqEvent>> EventStore::list_from_start(std::int64_t limit) const {
  constexpr std::string_view kContext = "list_from_start events";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT s.seq, e.raw_json FROM events e JOIN event_ingest_seq s ON s.event_id = e.id WHERE e.no_sync = 0 "
          "ORDER BY s.seq ASC LIMIT ?",
          std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  return read_seq_rows(st);
}

// The no_sync filter applies before the limit, so hidden events use up no places: after 4, with 5
// hidden, a limit of 2 can return 6 and 7.
Result<std::vector<SeqEvent>> EventStore::list_after_seq(std::int64_t seq, std::int64_t limit) const {
  constexpr std::string_view kContext = "list_after_seq events";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT s.seq, e.raw_json FROM events e JOIN event_ingest_seq s ON s.event_id = e.id WHERE s.seq > ? AND "
          "e.no_sync = 0 ORDER BY s.seq ASC LIMIT ?",
          std::string(kContext)));
  DADID_TRY(st.bind_all(seq, limit));
  return read_seq_rows(st);
}

Result<std::vector<SeqEvent>> EventStore::decode_seq_rows(std::vector<std::pair<std::int64_t, std::string>> stored) {
  std::vector<SeqEvent> out;
  out.reserve(stored.size());
  for (auto& [seq, text] : stored) {
    auto event = protocol::read_dadid_event(text);
    // One unreadable event fails the whole page; events decoded before it are discarded, not
    // returned.
    if (!event) return fail(db_error("deserialize event", event.error().text()));
    out.emplace_back(seq, std::move(*event));
  }
  return out;
}

}  // namespace dadid::daemon::store
