#include "daemon/store/nudge_budget_store.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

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
  if (row.confirmed_at) ::dadid::json::append_string(out, *row.confirmed_at);
  else out += "null";
  out += '}';
  return out;
}

Result<NudgeBudgetRow> NudgeBudgetStore::get_or_default(std::string_view local_day) const {
  auto q = rows::query(pool_, fmt::format("get nudge_budget {}", local_day),
                       "SELECT fired, last_pattern, updated_at FROM nudge_budget WHERE local_day = ?", local_day);
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  NudgeBudgetRow out{std::string(local_day), 0, std::nullopt, ""};
  if (*row) {
    out.fired = q->st.column_int64(0);
    out.last_pattern = q->st.column_optional_text(1);
    out.updated_at = q->st.column_text(2);
  }
  return out;
}

Result<std::int64_t> NudgeBudgetStore::unconfirmed_count(std::string_view local_day) const {
  auto q = rows::query(pool_, fmt::format("count unconfirmed nudges {}", local_day),
                       "SELECT COUNT(*) FROM nudge_events WHERE local_day = ? AND confirmed_at IS NULL", local_day);
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  return *row ? q->st.column_int64(0) : 0;
}

Result<void> NudgeBudgetStore::record_emitted(std::string_view id, std::string_view local_day,
                                              std::string_view pattern, std::string_view created_at) const {
  auto q = rows::query(pool_, fmt::format("record nudge_events {}", id),
                       "INSERT INTO nudge_events (id, local_day, pattern, created_at) VALUES (?, ?, ?, ?)", id,
                       local_day, pattern, created_at);
  if (!q) return fail(q.error());
  return q->st.run();
}

Result<std::optional<bool>> NudgeBudgetStore::confirm_delivery(std::string_view id, std::string_view now) const {
  const auto step = [&](std::string_view what) { return fmt::format("confirm nudge {}: {}", id, what); };
  auto conn = rows::acquire(pool_, step("begin tx"));
  if (!conn) return fail(conn.error());
  Connection& tx = conn->get();
  // An early return leaves the transaction open; the pool rolls it back.
  if (auto b = tx.exec_script("BEGIN IMMEDIATE", step("begin tx")); !b) return fail(b.error());
  std::string day;
  std::string pattern;
  {
    auto look = tx.prepare("SELECT local_day, pattern, confirmed_at, recorded FROM nudge_events WHERE id = ?",
                           step("lookup"));
    if (!look) return fail(look.error());
    DADID_TRY(look->bind(1, id));
    auto row = look->step();
    if (!row) return fail(row.error());
    if (!*row) {
      if (auto r = tx.exec_script("ROLLBACK", step("rollback")); !r) return fail(r.error());
      return std::optional<bool>{};
    }
    if (!look->column_is_null(2)) {
      // Confirmed before: the first answer stands and nothing is written.
      return std::optional<bool>(!look->column_is_null(3) && look->column_int64(3) != 0);
    }
    day = look->column_text(0);
    pattern = look->column_text(1);
  }
  auto seed = tx.prepare(
      "INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES (?, 0, NULL, ?) ON "
      "CONFLICT(local_day) DO NOTHING",
      step("seed budget row"));
  if (!seed) return fail(seed.error());
  DADID_TRY(seed->bind_all(day, now));
  DADID_TRY(seed->run());
  auto spend = tx.prepare(
      "UPDATE nudge_budget SET fired = fired + 1, last_pattern = ?, updated_at = ? WHERE local_day = ? AND fired < ?",
      step("conditional spend"));
  if (!spend) return fail(spend.error());
  DADID_TRY(spend->bind_all(pattern, now, day, kDailyInterruptions));
  DADID_TRY(spend->run());
  const bool recorded = tx.changes() > 0;
  auto mark = tx.prepare("UPDATE nudge_events SET confirmed_at = ?, recorded = ? WHERE id = ?", step("mark confirmed"));
  if (!mark) return fail(mark.error());
  DADID_TRY(mark->bind_all(now, std::int64_t{recorded ? 1 : 0}, id));
  DADID_TRY(mark->run());
  if (auto c = tx.exec_script("COMMIT", step("commit")); !c) return fail(c.error());
  return std::optional<bool>(recorded);
}

Result<std::vector<NudgeEventRow>> NudgeBudgetStore::recent_events(std::int64_t limit) const {
  auto q = rows::query(pool_, "list nudge events",
                       "SELECT id, local_day, pattern, created_at, confirmed_at FROM nudge_events ORDER BY "
                       "created_at DESC, id DESC LIMIT ?",
                       limit);
  if (!q) return fail(q.error());
  std::vector<NudgeEventRow> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    out.push_back(NudgeEventRow{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                                s.column_optional_text(4)});
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace dadid::daemon::store
