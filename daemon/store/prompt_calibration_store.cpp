/*
 * Stores one calibration per (session, turn), lists the latest ones and renders a row as JSON.
 * Input is checked and the reason shortened before a connection is taken, so a rejected row never
 * reaches the database. The JSON is built by appending to one string, with the key helper placing
 * the commas.
 */
#include "daemon/store/prompt_calibration_store.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

namespace {

void key(std::string& out, std::string_view name) {
  // The string starts as "{", so a length of 1 means no member has been written yet and no comma
  // is due.
  if (out.size() > 1) out += ',';
  pj::append_string(out, name);
  out += ':';
}

void optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  key(out, name);
  if (value) {
    pj::append_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

std::string to_json(const PromptCalibration& row) {
  std::string out = "{";
  key(out, "sessionId");
  pj::append_string(out, row.session_id);
  key(out, "seq");
  out += std::to_string(row.seq);
  key(out, "label");
  pj::append_string(out, row.label);
  key(out, "shownScore");
  // An absent score is written as null, which keeps it distinct from a score of 0.
  out += row.shown_score ? std::to_string(*row.shown_score) : std::string("null");
  optional_text(out, "shownIssue", row.shown_issue);
  optional_text(out, "reason", row.reason);
  key(out, "createdAt");
  pj::append_string(out, row.created_at);
  out += '}';
  return out;
}

Result<void> PromptCalibrationStore::upsert(const PromptCalibration& row) const {
  if (unicode::trim_white_space(row.session_id).empty()) {
    return fail(DaemonError::invalid_input("a calibration row must name its session"));
  }
  if (row.seq < 0) return fail(DaemonError::invalid_input("a calibration row must name a non-negative turn"));
  std::optional<std::string> reason;
  if (row.reason) {
    // Trimming comes before the cut, so leading blanks do not use up the character limit. A reason
    // of blanks only becomes an empty string, not NULL.
    reason = std::string(unicode::first_chars(unicode::trim_white_space(*row.reason), kCalibrationReasonMaxChars));
  }

  constexpr std::string_view kContext = "upsert prompt calibration";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // A second label for the same turn replaces every other column: an absent reason clears the
  // earlier one, and the new created_at moves the row in the order recent() uses.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(
          "INSERT INTO prompt_calibration (session_id, seq, label, shown_score, shown_issue, reason, created_at) "
          "VALUES "
          "(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_id, seq) DO UPDATE SET label = excluded.label, shown_score = "
          "excluded.shown_score, shown_issue = excluded.shown_issue, reason = excluded.reason, created_at = "
          "excluded.created_at",
          std::string(kContext)));
  DADID_TRY(st.bind_all(row.session_id, row.seq, row.label, row.shown_score, row.shown_issue, reason, row.created_at));
  return st.run();
}

Result<std::vector<PromptCalibration>> PromptCalibrationStore::recent(std::int64_t limit) const {
  constexpr std::string_view kContext = "read prompt calibration";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT session_id, seq, label, shown_score, shown_issue, reason, "
                                                "created_at FROM prompt_calibration ORDER BY "
                                                "created_at DESC LIMIT ?",
                                                std::string(kContext)));
  DADID_TRY(st.bind(1, limit));
  std::vector<PromptCalibration> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    std::optional<std::int64_t> score;
    // SQLite converts NULL to 0 when read as an integer, so the null test must come first or a
    // missing score would look like a real 0.
    if (!s.column_is_null(3)) score = s.column_int64(3);
    out.push_back(PromptCalibration{s.column_text(0), s.column_int64(1), s.column_text(2), score,
                                    s.column_optional_text(4), s.column_optional_text(5), s.column_text(6)});
  }));
  return out;
}

}  // namespace dadid::daemon::store
