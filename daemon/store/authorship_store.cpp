#include "daemon/store/authorship_store.hpp"

#include <algorithm>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

void AuthorshipCounts::add(const std::optional<std::string>& authorship, std::int64_t count) {
  if (count < 0) return;
  using protocol::Authorship;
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
  return {std::string(column) + " = ?", true};
}

std::vector<AuthorshipPeriod> fold_periods(const std::vector<AuthorshipTrendRow>& rows, std::int64_t window) {
  std::vector<AuthorshipPeriod> out;
  for (const auto& row : rows) {
    if (!row.period) continue;
    if (out.empty() || out.back().period != *row.period) out.push_back(AuthorshipPeriod{*row.period, {}});
    out.back().counts.add(row.authorship, row.count);
  }
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(window, 1));
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

Result<std::vector<AuthorshipPeriod>> AuthorshipStore::trend(std::string_view kind, std::int64_t window) const {
  constexpr std::string_view kContext = "query authorship trend";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  const auto term = kind_term("kind", kind);
  DADID_ASSIGN_OR_RETURN(auto st,
                         conn->prepare("SELECT strftime('%Y-%m', observed_at) AS period, authorship, COUNT(*) FROM "
                                       "agent_session_events WHERE " +
                                           term.sql + " GROUP BY period, authorship ORDER BY period ASC",
                                       std::string(kContext)));
  if (term.bound) DADID_TRY(st.bind(1, kind));
  std::vector<AuthorshipTrendRow> grouped;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    grouped.push_back(AuthorshipTrendRow{s.column_optional_text(0), s.column_optional_text(1), s.column_int64(2)});
  }));
  return fold_periods(grouped, window);
}

}  // namespace dadid::daemon::store
