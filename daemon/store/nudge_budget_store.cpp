/*
 * Records nudges when they are emitted and charges them to a daily budget only when their delivery
 * is confirmed. record_emitted adds the event, and confirm_delivery later looks it up by id, tries
 * to spend one unit of that event's day and stores the outcome on the event, all in one
 * transaction. The budget row for a day is created by the first confirmation that needs it, so
 * get_or_default has to supply a default until then.
 */
#include "daemon/store/nudge_budget_store.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

// Builds the object by hand in a fixed key order; each string value goes through append_string,
// which adds the quotes and escapes.
std::string write_nudge_event_row(const NudgeEventRow& row) {
  std::string out = "{\"id\":";
  ::dadid::json::append_string(out, row.id);
  out += ",\"localDay\":";
  ::dadid::json::append_string(out, row.local_day);
  out += ",\"pattern\":";
  ::dadid::json::append_string(out, row.pattern);
  out += ",\"createdAt\":";
  ::dadid::json::append_string(out, row.created_at);
  out += ",\"confirmedAt\":";
  // An unconfirmed event keeps its confirmedAt key with null, so readers find the same keys in
  // each row.
  if (row.confirmed_at) ::dadid::json::append_string(out, *row.confirmed_at);
  else out += "null";
  out += '}';
  return out;
}

Result<NudgeBudgetRow> NudgeBudgetStore::get_or_default(std::string_view local_day) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("get nudge_budget {}", local_day),
                          "SELECT fired, last_pattern, updated_at FROM nudge_budget WHERE local_day = ?", local_day));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  // A day without a row reads as nothing fired, no last pattern and an empty update time. The
  // default is only returned, not stored.
  NudgeBudgetRow out{std::string(local_day), 0, std::nullopt, ""};
  if (row) {
    out.fired = q.st.column_int64(0);
    out.last_pattern = q.st.column_optional_text(1);
    out.updated_at = q.st.column_text(2);
  }
  return out;
}

Result<std::int64_t> NudgeBudgetStore::unconfirmed_count(std::string_view local_day) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("count unconfirmed nudges {}", local_day),
                          "SELECT COUNT(*) FROM nudge_events WHERE local_day = ? AND confirmed_at IS NULL", local_day));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  return row ? q.st.column_int64(0) : 0;
}

// Leaves the budget untouched and does not set confirmed_at or recorded, which take the table's
// defaults.
Result<void> NudgeBudgetStore::record_emitted(std::string_view id, std::string_view local_day,
                                              std::string_view pattern, std::string_view created_at) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("record nudge_events {}", id),
                          "INSERT INTO nudge_events (id, local_day, pattern, created_at) VALUES (?, ?, ?, ?)", id,
                          local_day, pattern, created_at));
  return q.st.run();
}

// The answer is empty for an unknown id, true when the nudge was charged to the budget and false
// when the day's budget was already used up. Calling it again with the same id repeats the first
// answer and charges nothing, so a retry does no harm.
Result<std::optional<bool>> NudgeBudgetStore::confirm_delivery(std::string_view id, std::string_view now) const {
  const auto step = [&](std::string_view what) { return fmt::format("confirm nudge {}: {}", id, what); };
  const std::string begin = step("begin tx");
  const std::string commit = step("commit");
  // Only a first confirmation writes; the other answers roll back.
  bool wrote = false;
  const auto confirm = [&](Connection& tx) -> Result<std::optional<bool>> {
    std::string day;
    std::string pattern;
    {
      // The inner scope ends the lookup statement before the writes start, so the day and pattern
      // are copied out of it first.
      DADID_ASSIGN_OR_RETURN(auto look, tx.prepare("SELECT local_day, pattern, confirmed_at, recorded FROM "
                                                   "nudge_events WHERE id = ?",
                                                   step("lookup")));
      DADID_TRY(look.bind(1, id));
      DADID_ASSIGN_OR_RETURN(auto row, look.step());
      if (!row) return std::optional<bool>{};
      if (!look.column_is_null(2)) {
        // Confirmed before: the first answer stands and nothing is written.
        return std::optional<bool>(!look.column_is_null(3) && look.column_int64(3) != 0);
      }
      day = look.column_text(0);
      pattern = look.column_text(1);
    }
    // The spend below is an UPDATE, which cannot create a row. Without this seed, the first
    // confirmation of a day would change no rows and look like a spent budget. The day is the
    // event's own, even when `now` falls on a later one.
    DADID_ASSIGN_OR_RETURN(
        auto seed,
        tx.prepare("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES (?, 0, NULL, ?) ON "
                   "CONFLICT(local_day) DO NOTHING",
                   step("seed budget row")));
    DADID_TRY(seed.bind_all(day, now));
    DADID_TRY(seed.run());
    // Testing and raising the counter in one statement keeps `fired` from passing the limit. One
    // below the limit, it changes one row and the nudge is recorded; at the limit, it changes
    // none.
    DADID_ASSIGN_OR_RETURN(auto spend, tx.prepare("UPDATE nudge_budget SET fired = fired + 1, last_pattern = ?, "
                                                  "updated_at = ? WHERE local_day = ? AND fired < ?",
                                                  step("conditional spend")));
    DADID_TRY(spend.bind_all(pattern, now, day, kDailyInterruptions));
    DADID_TRY(spend.run());
    // Must be read before the event is marked, because that UPDATE replaces the count.
    const bool recorded = tx.changes() > 0;
    // The event is marked confirmed even when the budget refused it; `recorded` then holds 0,
    // which later calls return as false.
    DADID_ASSIGN_OR_RETURN(auto mark, tx.prepare("UPDATE nudge_events SET confirmed_at = ?, recorded = ? WHERE id = ?",
                                                 step("mark confirmed")));
    DADID_TRY(mark.bind_all(now, std::int64_t{recorded ? 1 : 0}, id));
    DADID_TRY(mark.run());
    wrote = true;
    return std::optional<bool>(recorded);
  };
  return rows::transaction(pool_, {begin, commit}, confirm, [&](const std::optional<bool>&) { return wrote; });
}

Result<std::vector<NudgeEventRow>> NudgeBudgetStore::recent_events(std::int64_t limit) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "list nudge events",
                          "SELECT id, local_day, pattern, created_at, confirmed_at FROM nudge_events ORDER BY "
                          "created_at DESC, id DESC LIMIT ?",
                          limit));
  std::vector<NudgeEventRow> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(NudgeEventRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                                s.column_optional_text(4)});
  }));
  return out;
}

}  // namespace dadid::daemon::store
