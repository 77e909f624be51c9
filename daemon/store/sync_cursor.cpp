/*
 * Reads and writes one upload cursor per table name in `sync_state`. Both methods borrow a pooled
 * connection, prepare a statement on it and put the table name into the error context. Only get
 * checks column types, through type_mismatch, before it builds a SyncCursor.
 */
#include "daemon/store/sync_cursor.hpp"

#include <fmt/format.h>

namespace dadid::daemon::store {

namespace {

// SQLite keeps whatever type was written into a column; a cursor is only
// read back when each column holds the type it is read as.
std::optional<std::string> type_mismatch(const Statement& st) {
  // Both arrays follow the order of the SELECT in get, whose columns 3 to 5 hold the typeof() of
  // columns 0 to 2. A NULL reports "null" and so fails as well. Text in the third column gives
  // "column 2 (last_uploaded_seq) holds text, expected integer".
  static constexpr const char* kNames[] = {"last_uploaded_at", "last_uploaded_id", "last_uploaded_seq"};
  static constexpr const char* kWant[] = {"text", "text", "integer"};
  for (int col = 0; col < 3; ++col) {
    const std::string got = st.column_text(3 + col);
    if (got != kWant[col]) {
      return fmt::format("column {} ({}) holds {}, expected {}", col, kNames[col], got, kWant[col]);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SyncCursor>> SyncStateStore::get(std::string_view table_name) const {
  const std::string context = fmt::format("get sync_state {}", table_name);
  auto conn = pool_.acquire();
  if (!conn) return fail(db_error(context, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      (*conn)->prepare("SELECT last_uploaded_at, last_uploaded_id, last_uploaded_seq, typeof(last_uploaded_at), "
                       "typeof(last_uploaded_id), typeof(last_uploaded_seq) FROM sync_state WHERE table_name = ?",
                       context));
  DADID_TRY(st.bind(1, table_name));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // No row is a success with an empty optional, so a caller can tell a table without a cursor from
  // a failed read.
  if (!row) return std::optional<SyncCursor>{};
  if (auto bad = type_mismatch(st)) return fail(db_error(context, *bad));
  return std::optional<SyncCursor>(SyncCursor{st.column_text(0), st.column_text(1), st.column_int64(2)});
}

Result<void> SyncStateStore::set(std::string_view table_name, const SyncCursor& cursor) const {
  const std::string context = fmt::format("set sync_state {}", table_name);
  auto conn = pool_.acquire();
  if (!conn) return fail(db_error(context, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      (*conn)->prepare("INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
                       "VALUES (?, ?, ?, ?) "
                       "ON CONFLICT(table_name) DO UPDATE SET last_uploaded_id = excluded.last_uploaded_id, "
                       "last_uploaded_at = excluded.last_uploaded_at, last_uploaded_seq = excluded.last_uploaded_seq",
                       context));
  // The id is bound before the time, the reverse of the SELECT in get. Both are strings, so a swap
  // would compile and store them in each other's column.
  DADID_TRY(st.bind_all(table_name, cursor.last_uploaded_id, cursor.last_uploaded_at, cursor.last_uploaded_seq));
  return st.run();
}

}  // namespace dadid::daemon::store
