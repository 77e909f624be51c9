#include "daemon/http/nudge_events_route.hpp"

#include <algorithm>
#include <limits>

#include "dadid_json/writer.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/store/nudge_budget_store.hpp"

namespace dadid::daemon::http::nudge_events_route {

namespace pj = dadid::json;

namespace {

// A signed 64-bit decimal integer (optional sign), in the integer parser's
// wording when it is not one.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Accumulated toward the sign, so the smallest value fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    if (overflow) continue;
    const int digit = c - '0';
    if (negative) {
      overflow = value < (std::numeric_limits<std::int64_t>::min() + digit) / 10;
      if (!overflow) value = value * 10 - digit;
    } else {
      overflow = value > (std::numeric_limits<std::int64_t>::max() - digit) / 10;
      if (!overflow) value = value * 10 + digit;
    }
  }
  if (overflow) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  return value;
}

nlohmann::json event_value(const store::NudgeEventRow& row) {
  return {{"confirmedAt", row.confirmed_at ? nlohmann::json(*row.confirmed_at) : nlohmann::json(nullptr)},
          {"createdAt", row.created_at},
          {"id", row.id},
          {"localDay", row.local_day},
          {"pattern", row.pattern}};
}

}  // namespace

std::expected<EventsQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto text, query_form::find_value(query, "limit"));
  if (!text) return EventsQuery{};
  DADID_ASSIGN_OR_RETURN(const auto limit, parse_i64(*text));
  return EventsQuery{limit};
}

Answer get_nudge_events(const AppState& state, Request&, const EventsQuery& query) {
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kDefaultLimit), 0, kMaxLimit);
  nlohmann::json events = nlohmann::json::array();
  if (limit > 0) {
    DADID_ASSIGN_OR_RETURN(const auto rows, or_text(store::NudgeBudgetStore(state.ledger).recent_events(limit), 500,
                                                    "read nudge events: "));
    for (const auto& row : rows) events.push_back(event_value(row));
  }
  return Response::json(200, pj::write_value({{"events", std::move(events)}, {"limit", limit}}));
}

}  // namespace dadid::daemon::http::nudge_events_route
