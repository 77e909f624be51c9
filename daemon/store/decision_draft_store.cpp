/*
 * Keeps each draft as JSON in raw_json, with the values that queries filter and sort on copied
 * into columns beside it, and logs what happens to a draft as event rows. Reads decode raw_json
 * alone, so a write has to change the JSON and the columns together. keep, discard and
 * mark_surfaced load, change and log on one connection through the *_on helpers, inside one
 * transaction. insert_if_absent asks the event log before it adds a row, and metrics takes its
 * counts from that log except for the stale kept drafts, which it counts from the rows.
 */
#include "daemon/store/decision_draft_store.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/store/store_rows.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::store {

namespace pj = ::dadid::json;
using protocol::DecisionRecordDraft;

namespace {

constexpr auto kDraftEdits = pj::record<DraftEdits>("DraftEdits", pj::optional("decided", &DraftEdits::decided),
                                                    pj::optional("constraint", &DraftEdits::constraint));

constexpr auto kDraftMetrics = pj::record<DraftMetrics>(
    "DraftMetrics", pj::required("drafted", &DraftMetrics::drafted), pj::required("kept", &DraftMetrics::kept),
    pj::required("discarded", &DraftMetrics::discarded), pj::required("edited", &DraftMetrics::edited),
    pj::required("resurfaced", &DraftMetrics::resurfaced),
    pj::required("keptNeverResurfaced", &DraftMetrics::kept_never_resurfaced),
    pj::required("windowDays", &DraftMetrics::window_days));

// 60 * 86,400 = 5,184,000 seconds. DraftMetrics::window_days reports the same span in days, so the
// two have to change together.
constexpr std::int64_t kWindowSecs = 60LL * 24 * 60 * 60;

Result<std::string> serialize(const DecisionRecordDraft& draft, std::string_view context) {
  // An exception from the writer becomes an error Result here, so a transaction lambda ends with a
  // returned error instead of a throw.
  try {
    return protocol::write_decision_record_draft(draft);
  } catch (const std::exception& e) {
    return fail(db_error(context, e.what()));
  }
}

// Drafts of every row, all-or-nothing.
Result<std::vector<DecisionRecordDraft>> decode_rows(Statement& st) {
  std::vector<DecisionRecordDraft> out;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return out;
    // The query must select raw_json as its first column. A row that fails to decode discards the
    // drafts gathered so far.
    DADID_ASSIGN_OR_RETURN(auto draft, DecisionDraftStore::decode_draft_row(st));
    out.push_back(std::move(draft));
  }
}

// A count column as an unsigned 32-bit value: too large saturates, unreadable is 0.
std::uint32_t count_u32(const Statement& st, int col) {
  if (!st.column_is_number(col)) return 0;
  const std::int64_t n = st.column_int64(col);
  // Without this test the cast would wrap: -1 would become 4,294,967,295.
  if (n < 0) return 0;
  if (n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

// Takes the caller's connection so that the event joins the transaction open on it. log_event
// acquires from the pool instead and is meant for events that stand alone.
Result<void> log_event_on(Connection& conn, std::string_view draft_id, std::string_view event, std::string_view at) {
  DADID_ASSIGN_OR_RETURN(
      auto st, conn.prepare("INSERT INTO decision_draft_events (draft_id, event, at) VALUES (?, ?, ?)",
                            "log draft event"));
  DADID_TRY(st.bind_all(draft_id, event, at));
  return st.run();
}

// An empty optional means only that no row has this id. A row that exists but cannot be decoded is
// an error, so damage is not mistaken for absence.
Result<std::optional<DecisionRecordDraft>> get_on(Connection& conn, std::string_view id) {
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT raw_json FROM decision_record_drafts WHERE id = ?", "get draft"));
  DADID_TRY(st.bind_all(id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::optional<DecisionRecordDraft>();
  DADID_ASSIGN_OR_RETURN(auto draft, DecisionDraftStore::decode_draft_row(st));
  return std::optional<DecisionRecordDraft>(std::move(draft));
}

// Turns absence into not_found, which ends a transaction lambda before it has written anything.
Result<DecisionRecordDraft> require_on(Connection& conn, std::string_view id) {
  DADID_ASSIGN_OR_RETURN(auto found, get_on(conn, id));
  if (!found) return fail(DaemonError::not_found(fmt::format("decision draft '{}' not found", id)));
  return std::move(*found);
}

}  // namespace

DADID_JSON_RECORD_IMPL(DraftEdits, kDraftEdits)
DADID_JSON_RECORD_IMPL(DraftMetrics, kDraftMetrics)

bool DraftEdits::apply(DecisionRecordDraft& draft) const {
  bool changed = false;
  if (decided) {
    const std::string_view text = trim_unicode(*decided);
    // Comparing after the trim keeps padding from counting as an edit: "  use WAL " against a
    // stored "use WAL" changes nothing and the result stays false. A blank edit is skipped, so an
    // edit cannot empty a quote.
    if (!text.empty() && text != draft.decided.text) {
      draft.decided.text = std::string(text);
      changed = true;
    }
  }
  if (constraint && draft.constraint) {
    const std::string_view text = trim_unicode(*constraint);
    if (!text.empty() && text != draft.constraint->text) {
      draft.constraint->text = std::string(text);
      changed = true;
    }
  }
  return changed;
}

Result<DecisionRecordDraft> DecisionDraftStore::decode_draft_row(const Statement& row) {
  // Reads column 0, whatever the query called it. A NULL gets its own error instead of reaching
  // the JSON reader.
  if (row.column_is_null(0)) return fail(db_error("draft raw_json column", "unexpected NULL"));
  auto draft = protocol::read_decision_record_draft(row.column_text(0));
  if (!draft) return fail(db_error("decode draft row", draft.error().text()));
  return std::move(*draft);
}

Result<bool> DecisionDraftStore::was_discarded(std::string_view draft_id) const {
  // The event text must match the one discard logs. With another spelling the lookup would find
  // nothing and discarded drafts could be stored again.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "draft discard lookup",
                          "SELECT 1 FROM decision_draft_events WHERE draft_id = ? AND event = ? LIMIT 1", draft_id,
                          std::string_view("discarded")));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  return row;
}

Result<void> DecisionDraftStore::log_event(std::string_view draft_id, std::string_view event,
                                           std::string_view at) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "log draft event"));
  return log_event_on(conn.get(), draft_id, event, at);
}

Result<bool> DecisionDraftStore::insert_if_absent(const DecisionRecordDraft& draft) const {
  DADID_ASSIGN_OR_RETURN(auto discarded, was_discarded(draft.id));
  if (discarded) return false;
  DADID_ASSIGN_OR_RETURN(auto raw, serialize(draft, "serialize draft"));
  std::int64_t added = 0;
  {
    // OR IGNORE turns a duplicate id into zero added rows instead of an error. Status, resolution
    // and surfacing columns are fixed to the values of a new draft, while raw_json is stored as
    // given, so the caller's draft has to be pending and unsurfaced for both to agree.
    DADID_ASSIGN_OR_RETURN(
        auto q, rows::query(pool_, "insert draft",
                            "INSERT OR IGNORE INTO decision_record_drafts (id, decision_id, session_id, repo, status, "
                            "drafted_at, resolved_at, surfaced_count, last_surfaced_at, raw_json) VALUES (?, ?, ?, ?, "
                            "'pending', ?, NULL, 0, NULL, ?)",
                            draft.id, draft.decision_id, draft.session_id, draft.repo, draft.drafted_at, raw));
    DADID_TRY(q.st.run());
    // SQLite keeps this count per connection and the next write replaces it, so it is read here.
    // The block then ends and drops q before log_event acquires a connection.
    added = q.conn->changes();
  }
  // The stored draft stays untouched and gets no second "drafted" event.
  if (added == 0) return false;
  DADID_TRY(log_event(draft.id, "drafted", draft.drafted_at));
  return true;
}

Result<std::optional<DecisionRecordDraft>> DecisionDraftStore::get(std::string_view id) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "get draft"));
  return get_on(conn.get(), id);
}

Result<DecisionRecordDraft> DecisionDraftStore::require(std::string_view id) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "get draft"));
  return require_on(conn.get(), id);
}

Result<std::vector<DecisionRecordDraft>> DecisionDraftStore::list_pending(
    const std::optional<std::string>& session_id) const {
  constexpr std::string_view kContext = "list pending drafts";
  // Only nullopt lists across sessions. The two queries share their filter on status and their
  // order, so a change to one belongs in the other as well.
  if (session_id) {
    DADID_ASSIGN_OR_RETURN(
        auto q, rows::query(pool_, kContext,
                            "SELECT raw_json FROM decision_record_drafts WHERE status = 'pending' AND session_id = ? "
                            "ORDER BY drafted_at DESC, id ASC",
                            *session_id));
    return decode_rows(q.st);
  }
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(pool_, kContext,
                  "SELECT raw_json FROM decision_record_drafts WHERE status = 'pending' ORDER BY drafted_at DESC, "
                  "id ASC"));
  return decode_rows(q.st);
}

Result<std::pair<DecisionRecordDraft, bool>> DecisionDraftStore::keep(std::string_view id,
                                                                      const std::optional<DraftEdits>& edits,
                                                                      std::string_view at) const {
  using Kept = std::pair<DecisionRecordDraft, bool>;
  return rows::transaction(pool_, {"keep draft begin", "keep draft commit"}, [&](Connection& conn) -> Result<Kept> {
    // Status is not checked, so a kept draft can be kept again. Its resolved_at then moves to the
    // new time, which also moves it forward in kept_for_repo.
    DADID_ASSIGN_OR_RETURN(auto draft, require_on(conn, id));
    const bool changed = edits ? edits->apply(draft) : false;
    // An edit the reader would refuse would make the draft unreadable, and
    // with it every later list, keep and discard.
    for (const auto* quote : {&draft.decided, draft.constraint ? &*draft.constraint : nullptr}) {
      // The cap counts bytes, not characters, and a quote of exactly the cap passes. Both quotes
      // are checked after the edits are applied; the null pointer stands for an absent constraint.
      if (quote && quote->text.size() > protocol::kDraftQuoteCap) {
        // The draft reader's own wording.
        return fail(DaemonError::invalid_input(
            fmt::format("draft quote text exceeds cap of {} bytes", protocol::kDraftQuoteCap)));
      }
    }
    // Set before serializing, so that raw_json carries the same status and time as the columns
    // updated below.
    draft.status = protocol::DecisionDraftStatus::kKept;
    draft.resolved_at = std::string(at);
    DADID_ASSIGN_OR_RETURN(auto raw, serialize(draft, "serialize kept draft"));
    DADID_ASSIGN_OR_RETURN(
        auto st,
        conn.prepare("UPDATE decision_record_drafts SET status = 'kept', resolved_at = ?, raw_json = ? WHERE id = ?",
                     "keep draft"));
    DADID_TRY(st.bind_all(at, raw, id));
    DADID_TRY(st.run());
    // A keep logs one event: "edited" takes the place of "kept" when a quote changed. metrics
    // relies on this when it adds the two groups.
    DADID_TRY(log_event_on(conn, id, changed ? "edited" : "kept", at));
    return Kept{std::move(draft), changed};
  });
}

Result<DecisionRecordDraft> DecisionDraftStore::discard(std::string_view id, std::string_view at) const {
  return rows::transaction(
      pool_, {"discard draft begin", "discard draft commit"}, [&](Connection& conn) -> Result<DecisionRecordDraft> {
        // Loading first supplies the return value and also guards the log: a DELETE for an unknown
        // id succeeds with zero rows, and a discard event would then be written for a draft that
        // was not there.
        DADID_ASSIGN_OR_RETURN(auto draft, require_on(conn, id));
        DADID_ASSIGN_OR_RETURN(auto st, conn.prepare("DELETE FROM decision_record_drafts WHERE id = ?", "discard draft"));
        DADID_TRY(st.bind_all(id));
        DADID_TRY(st.run());
        DADID_TRY(log_event_on(conn, id, "discarded", at));
        return draft;
      });
}

Result<std::vector<DecisionRecordDraft>> DecisionDraftStore::kept_for_repo(std::string_view repo,
                                                                           std::uint32_t limit) const {
  // The limit is widened to 64 bits so that a large value stays positive; SQLite treats a negative
  // LIMIT as no limit. A limit of 0 gives an empty list.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "kept drafts for repo",
                          "SELECT raw_json FROM decision_record_drafts WHERE status = 'kept' AND repo = ? ORDER BY "
                          "resolved_at DESC, id ASC LIMIT ?",
                          repo, static_cast<std::int64_t>(limit)));
  return decode_rows(q.st);
}

Result<DecisionRecordDraft> DecisionDraftStore::mark_surfaced(std::string_view id, std::string_view at) const {
  const TxTexts texts{"mark draft surfaced begin", "mark draft surfaced commit"};
  return rows::transaction(pool_, texts, [&](Connection& conn) -> Result<DecisionRecordDraft> {
    DADID_ASSIGN_OR_RETURN(auto draft, require_on(conn, id));
    // Stops at the maximum, because one more increment would wrap to 0 and make the draft look
    // never surfaced to metrics.
    if (draft.surfaced_count < std::numeric_limits<std::uint32_t>::max()) ++draft.surfaced_count;
    draft.last_surfaced_at = std::string(at);
    DADID_ASSIGN_OR_RETURN(auto raw, serialize(draft, "serialize surfaced draft"));
    DADID_ASSIGN_OR_RETURN(auto st, conn.prepare("UPDATE decision_record_drafts SET surfaced_count = ?, "
                                                 "last_surfaced_at = ?, raw_json = ? WHERE id = ?",
                                                 "mark draft surfaced"));
    // The count goes into the column as well as the JSON, since metrics filters on the column and
    // readers decode the JSON.
    DADID_TRY(st.bind_all(static_cast<std::int64_t>(draft.surfaced_count), at, raw, id));
    DADID_TRY(st.run());
    DADID_TRY(log_event_on(conn, id, "surfaced", at));
    return draft;
  });
}

Result<DraftMetrics> DecisionDraftStore::metrics(std::string_view now) const {
  DraftMetrics m;
  const std::string cutoff = time::rfc3339_minus_secs(now, kWindowSecs);
  {
    // DISTINCT counts drafts, not events: a draft surfaced five times adds 1 to resurfaced. These
    // counts cover the whole log; the 60-day cutoff applies only to the second query.
    DADID_ASSIGN_OR_RETURN(
        auto q, rows::query(pool_, "draft metrics",
                            "SELECT event, COUNT(DISTINCT draft_id) AS n FROM decision_draft_events GROUP BY event"));
    DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
      if (s.column_is_null(0)) return;
      const std::string event = s.column_text(0);
      const std::uint32_t n = count_u32(s, 1);
      if (event == "drafted") {
        m.drafted = n;
      } else if (event == "kept") {
        // Adds instead of assigning because the "kept" and "edited" groups both feed this total
        // and may arrive in either order. Testing against max - n avoids the wrap: with kept at
        // 4,294,967,292 and n = 5, the bound is 4,294,967,290, so the result is the maximum.
        m.kept = m.kept > std::numeric_limits<std::uint32_t>::max() - n ? std::numeric_limits<std::uint32_t>::max()
                                                                        : m.kept + n;
      } else if (event == "edited") {
        m.kept = m.kept > std::numeric_limits<std::uint32_t>::max() - n ? std::numeric_limits<std::uint32_t>::max()
                                                                        : m.kept + n;
        m.edited = n;
      } else if (event == "discarded") {
        m.discarded = n;
      } else if (event == "surfaced") {
        m.resurfaced = n;
      }
    }));
  }
  // Counts drafts kept at least 60 days ago whose surfaced_count is still 0. The times are
  // compared as text, so resolved_at and the cutoff need the same timestamp format for the order
  // to hold.
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(pool_, "stale kept drafts",
                  "SELECT COUNT(*) AS n FROM decision_record_drafts WHERE status = 'kept' AND surfaced_count = 0 "
                  "AND resolved_at IS NOT NULL AND resolved_at <= ?",
                  cutoff));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (row) m.kept_never_resurfaced = count_u32(q.st, 0);
  return m;
}

}  // namespace dadid::daemon::store
