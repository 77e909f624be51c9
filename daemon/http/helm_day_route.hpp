#pragma once

// GET /helm/days: one helm day per local calendar day of the window, newest
// N days that have classified prompt turns, oldest first. The answer is
// read from the ledger, and kept until the next write to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http::helm_day_route {

using net::server::Request;

// Days answered when the query names none, and at most.
inline constexpr std::uint32_t kDefaultDays = 365;
inline constexpr std::uint32_t kMaxDays = 366;

struct DaysQuery {
  std::optional<std::uint32_t> days;
};
std::expected<DaysQuery, std::string> read_query(std::string_view query);

// 365 without a count, 1 for 0, else the count capped at 366.
std::uint32_t effective_days(const DaysQuery& query);

// Events whose observedAt names no instant: they are left out of the day
// views, and the request logs one warning naming how many and the first.
struct UnreadableEvents {
  std::uint64_t count = 0;
  std::string first_id;

  void note(std::string_view event_id);
  // One warning line for the route, when any were left out.
  void warn(std::string_view route) const;
};

Answer get_helm_days(const AppState& state, Request& req, const DaysQuery& query);

}  // namespace dadid::daemon::http::helm_day_route
