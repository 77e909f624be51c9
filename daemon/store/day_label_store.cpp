/*
 * Writes and reads one SQL row per local day: an upsert keyed on local_day and a full listing in
 * day order. Each call acquires its own connection, prepares one statement, and returns the error
 * of the first step that fails.
 */
#include "daemon/store/day_label_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<void> DayLabelStore::upsert(std::string_view local_day, std::string_view label,
                                   const std::optional<std::string>& note, std::string_view now) const {
  constexpr std::string_view kContext = "upsert day label";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // ON CONFLICT needs a unique index on local_day. A relabel replaces label, note and time
  // together, so the old note does not survive it.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "INSERT INTO day_labels (local_day, label, note, labelled_at) VALUES (?, ?, ?, ?) ON CONFLICT(local_day) DO "
          "UPDATE SET label = excluded.label, note = excluded.note, labelled_at = excluded.labelled_at",
          std::string(kContext)));
  DADID_TRY(st.bind_all(local_day, label, note, now));
  return st.run();
}

Result<std::vector<DayLabel>> DayLabelStore::list() const {
  constexpr std::string_view kContext = "list day labels";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The selected columns are read by position below, so their order must match indexes 0 to 3.
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare("SELECT local_day, label, note, labelled_at FROM day_labels ORDER BY local_day ASC",
                             std::string(kContext)));
  std::vector<DayLabel> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    out.push_back(DayLabel{s.column_text(0), s.column_text(1), s.column_optional_text(2), s.column_text(3)});
  }));
  return out;
}

}  // namespace dadid::daemon::store
