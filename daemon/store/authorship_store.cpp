/*
 * Counts stored prompts by month and authorship, either over the whole ledger or per session. A
 * query's rows go through count_trend_prompt_rows, which asks TrendMonthOf for each row's month
 * and adds one to a PromptMonths map. periods_of then flattens that map into rows in month order,
 * and fold_periods turns those into the newest periods. The maps from separate sessions can be
 * combined, or taken out again, with add_prompt_months before periods_of runs, so a reader can
 * keep totals current without counting every prompt again.
 */
#include "daemon/store/authorship_store.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

void AuthorshipCounts::add(const std::optional<std::string>& authorship, std::int64_t count) {
  if (count < 0) return;
  using protocol::Authorship;
  // A NULL and a text from_wire does not recognise both end as an empty optional, which value_or
  // below turns into kUnknown.
  const auto value = authorship ? dadid::json::from_wire<Authorship>(*authorship) : std::nullopt;
  switch (value.value_or(Authorship::kUnknown)) {
    case Authorship::kHuman: human += count; break;
    case Authorship::kLoop: loop += count; break;
    case Authorship::kAgent: agent += count; break;
    case Authorship::kTemplate: templated += count; break;
    case Authorship::kUnknown: unknown += count; break;
  }
}

KindTerm kind_term(std::string_view column, std::string_view kind) {
  if (kind == kTaskPromptKind) return {std::string(column) + " = 'task_prompt'", false};
  // With `bound` true the caller has to bind the kind itself, as trend does.
  return {std::string(column) + " = ?", true};
}

std::vector<AuthorshipPeriod> fold_periods(const std::vector<AuthorshipTrendRow>& rows, std::int64_t window) {
  std::vector<AuthorshipPeriod> out;
  for (const auto& row : rows) {
    if (!row.period) continue;
    // Only the last entry is compared, so rows of one month must be adjacent; a month that came
    // back later would get a second entry.
    if (out.empty() || out.back().period != *row.period) out.push_back(AuthorshipPeriod{*row.period, {}});
    out.back().counts.add(row.authorship, row.count);
  }
  // The window counts months that have rows, not calendar months: with rows for 2026-01 and
  // 2026-03, a window of 2 keeps both. The lower bound of 1 also stops a negative window from
  // turning into a huge unsigned number that would trim nothing.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(window, 1));
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

namespace {

// Reads `n` decimal digits starting at `from`, which the caller must know to lie within `t`. Signs
// and spaces are refused, and on false `out` holds only a partial value.
bool trend_digits(std::string_view t, std::size_t from, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The month SQLite's strftime('%Y-%m', t) gives, read off the text where
// that is certain: "YYYY-MM-DDTHH:MM:SS.sssZ" naming a real instant (in
// UTC, milliseconds exact, the day within its month). Anything else, an
// offset or a day SQLite would carry into the next month among them, is
// left to SQLite.
std::optional<std::string_view> trend_plain_month(std::string_view t) {
  // The length is tested first because the indexes after it reach up to 23.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[23] != 'Z') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!trend_digits(t, 0, 4, year) || !trend_digits(t, 5, 2, month) || !trend_digits(t, 8, 2, day) ||
      !trend_digits(t, 11, 2, hour) || !trend_digits(t, 14, 2, minute) || !trend_digits(t, 17, 2, second) ||
      !trend_digits(t, 20, 3, ms)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Hour 24 and second 60 are not judged here but left to SQLite. Milliseconds need no range test,
  // since three digits cannot exceed 999.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February has 29 days in 2024 and 2000 but 28 in 1900, which divides by 100 and not by 400.
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return std::nullopt;
  // The result points into the caller's text, so it must be copied if it is to outlive that text.
  return t.substr(0, 7);
}

// The month of each prompt's instant: read off the text where that is
// certain and asked of SQLite otherwise (once per distinct odd text), so
// every prompt counts in the month strftime gives it, and a text strftime
// cannot read in none.
class TrendMonthOf {
 public:
  explicit TrendMonthOf(Connection& conn) : conn_(conn) {}

  Result<std::optional<std::string>> operator()(const std::string& observed) {
    if (const auto plain = trend_plain_month(observed)) return std::optional<std::string>(std::string(*plain));
    // A text found to have no month is remembered too, so a hit may return an empty optional
    // without another query.
    if (const auto known = odd_months_.find(observed); known != odd_months_.end()) return known->second;
    DADID_ASSIGN_OR_RETURN(auto q, conn_.prepare("SELECT strftime('%Y-%m', ?)", "query authorship trend"));
    DADID_TRY(q.bind(1, observed));
    DADID_ASSIGN_OR_RETURN(const bool has, q.step());
    std::optional<std::string> month;
    // strftime gives NULL for a time it cannot read, which leaves the month empty.
    if (has) month = q.column_optional_text(0);
    odd_months_.emplace(observed, month);
    return month;
  }

 private:
  Connection& conn_;
  std::map<std::string, std::optional<std::string>, std::less<>> odd_months_;
};

// Rows of (observed_at, authorship, ...) counted by month into what
// `into(row)` names.
template <class Into>
Result<void> count_trend_prompt_rows(Connection& conn, Statement& st, Into&& into) {
  TrendMonthOf month_of(conn);
  // The row callback returns nothing, so the first error is kept here, later rows are passed over,
  // and the error is returned after the walk.
  std::optional<DaemonError> failed;
  DADID_TRY(rows::each_row(st, [&](const Statement& row) {
    if (failed) return;
    auto month = month_of(row.column_text(0));
    if (!month) {
      failed = std::move(month.error());
      return;
    }
    if (!*month) return;
    // `into` is called only once the month is known, so a row without one creates no entry, not
    // even an empty one for its session.
    ++into(row)[**month][row.column_optional_text(1)];
  }));
  if (failed) return fail(std::move(*failed));
  return {};
}

}  // namespace

// `into` and `add` must be different maps, because entries of `into` are erased while `add` is
// being walked.
void add_prompt_months(PromptMonths& into, const PromptMonths& add, std::int64_t sign) {
  for (const auto& [month, classes] : add) {
    auto& to = into[month];
    for (const auto& [authorship, n] : classes) {
      auto& c = to[authorship];
      // With sign -1, taking 5 from 5 leaves 0 and the entry goes; taking 5 from 3 leaves -2,
      // which stays in the map and which AuthorshipCounts::add later ignores.
      c += sign * n;
      if (c == 0) to.erase(authorship);
    }
    // Also removes the month that the lookup above created when `add` held no classes for it.
    if (to.empty()) into.erase(month);
  }
}

std::vector<AuthorshipPeriod> periods_of(const PromptMonths& months, std::int64_t window) {
  std::vector<AuthorshipTrendRow> grouped;
  // The map walks its YYYY-MM keys in text order, which is also time order, so fold_periods gets
  // each month's rows together and oldest first.
  for (const auto& [month, classes] : months) {
    for (const auto& [authorship, n] : classes) grouped.push_back(AuthorshipTrendRow{month, authorship, n});
  }
  return fold_periods(grouped, window);
}

Result<std::vector<AuthorshipPeriod>> AuthorshipStore::trend(std::string_view kind, std::int64_t window) const {
  constexpr std::string_view kContext = "query authorship trend";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  const auto term = kind_term("kind", kind);
  // Each prompt's instant and class, straight from the prompt index.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT observed_at, authorship FROM agent_session_events WHERE " +
                                                    term.sql,
                                                std::string(kContext)));
  // The literal term has no placeholder, and SQLite refuses a bind to a parameter that does not
  // exist.
  if (term.bound) DADID_TRY(st.bind(1, kind));
  PromptMonths counted;
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // counts would be lost.
  DADID_TRY(count_trend_prompt_rows(*conn, st, [&](const Statement&) -> PromptMonths& { return counted; }));
  return periods_of(counted, window);
}

Result<std::map<std::string, PromptMonths, std::less<>>> AuthorshipStore::prompt_months_by_session() const {
  constexpr std::string_view kContext = "query authorship trend";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The prompt index holds the session too.
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT observed_at, authorship, session_id FROM "
                                                "agent_session_events WHERE kind = 'task_prompt'",
                                                std::string(kContext)));
  std::map<std::string, PromptMonths, std::less<>> out;
  // The third column picks the session's own map, so one pass over the prompts fills all sessions.
  DADID_TRY(count_trend_prompt_rows(*conn, st,
                                    [&](const Statement& row) -> PromptMonths& { return out[row.column_text(2)]; }));
  return out;
}

Result<PromptMonths> AuthorshipStore::prompt_months_of(std::string_view session_id) const {
  constexpr std::string_view kContext = "query authorship trend";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT observed_at, authorship FROM agent_session_events WHERE "
                                                "session_id = ? AND kind = 'task_prompt'",
                                                std::string(kContext)));
  DADID_TRY(st.bind(1, session_id));
  PromptMonths counted;
  DADID_TRY(count_trend_prompt_rows(*conn, st, [&](const Statement&) -> PromptMonths& { return counted; }));
  return counted;
}

Result<std::map<std::string, std::int64_t, std::less<>>> AuthorshipStore::prompt_versions() const {
  constexpr std::string_view kContext = "query prompt versions";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT session_id, version FROM agent_session_event_versions",
                                                std::string(kContext)));
  std::map<std::string, std::int64_t, std::less<>> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& row) { out.emplace(row.column_text(0), row.column_int64(1)); }));
  return out;
}

}  // namespace dadid::daemon::store
