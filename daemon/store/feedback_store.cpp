/*
 * Stores feedback as JSON beside its sort and lookup columns, and reads it back in pages. Both
 * listings order by creation time and then id, so the last row of one page serves as the cursor
 * for the next. Inserting runs on the caller's transaction, which the caller commits.
 */
#include "daemon/store/feedback_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// Reads every row's text before decoding any of it, and expects the JSON to be the only selected
// column.
Result<std::vector<protocol::Feedback>> read_feedback_rows(Statement& st) {
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(st));
  return rows::decode_all<protocol::Feedback>(stored, "deserialize feedback",
                                              [](const std::string& t) { return protocol::read_feedback(t); });
}

}  // namespace

Result<void> FeedbackStore::insert_feedback_row(Connection& tx, const protocol::Feedback& feedback,
                                                std::string_view label, std::string_view feedback_json) {
  DADID_ASSIGN_OR_RETURN(auto st,
                         tx.prepare("INSERT INTO feedback (id, guidance_id, label, created_at, reason, raw_json) "
                                    "VALUES (?, ?, ?, ?, ?, ?)",
                                    "insert feedback"));
  DADID_TRY(st.bind_all(feedback.id, feedback.guidance_id, label, feedback.created_at, feedback.reason,
                        feedback_json));
  return st.run();
}

Result<std::vector<protocol::Feedback>> FeedbackStore::list_from_start(std::int64_t limit) const {
  constexpr std::string_view kContext = "list_from_start feedback";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT raw_json FROM feedback ORDER BY created_at ASC, id ASC LIMIT ?",
                                                std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  return read_feedback_rows(st);
}

// The pair is compared as a row value: time first, id only on equal times. After ("T1", "b"), the
// row ("T1", "c") and the row ("T2", "a") are returned, but ("T1", "a") is not. Both cursor values
// must come from the same row, and the ORDER BY must keep the same column order, or paging would
// skip or repeat rows.
Result<std::vector<protocol::Feedback>> FeedbackStore::list_after_cursor(std::string_view created_at,
                                                                          std::string_view id,
                                                                          std::int64_t limit) const {
  constexpr std::string_view kContext = "list_after_cursor feedback";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "SELECT raw_json FROM feedback WHERE (created_at, id) > (?, ?) ORDER BY created_at ASC, id ASC LIMIT ?",
          std::string(kContext)));
  DADID_TRY(st.bind_all(created_at, id, limit));
  return read_feedback_rows(st);
}

}  // namespace dadid::daemon::store
