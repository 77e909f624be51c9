/*
 * Builds the list of helm days from session events. get_helm_days fixes the window from one clock
 * reading and asks kept_answer for the result; read_days does the work when a read is needed. It
 * walks the sessions one by one: event_days gives each event its local day, and accumulate_signals
 * and accumulate_turns use that list to fill the maps in Days. The list must stay aligned with the
 * events, since both look days up by position. The days then get their judge means and are written
 * out oldest first.
 */
#include "daemon/http/helm_day_route.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "daemon/http/digest.hpp"
#include "daemon/http/helm_day_body.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::helm_day_route {

namespace {

using helm_factors::FactorSignals;
using helm_day_body::OriginMix;

// What the request gathers per local day, in day order.
struct Days {
  // This map decides which days are answered; mix and signals are just looked up for the days
  // found here.
  std::map<std::string, std::vector<std::string>> prompts;
  std::map<std::string, OriginMix> mix;
  std::map<std::string, FactorSignals> signals;
};

// Signals of one run of same-day events, merged into the day's.
std::expected<void, ErrorAnswer> flush_slice(Days& days, const std::string& day,
                                             std::span<const protocol::AgentSessionEvent> run) {
  // Returns before the map is touched, so an empty run creates no entry for the day.
  if (run.empty()) return {};
  auto signals = helm_factors::signals::signals_from_events(run);
  if (!signals) return std::unexpected(ErrorAnswer::internal("five-factor signals: " + signals.error().message()));
  // The first run of a day creates its entry. Later ones, from this session or another, are merged
  // into it.
  FactorSignals::merge(days.signals[day], *signals);
  return {};
}

// The local day of each event, in event order; nothing for an event whose
// observedAt names no instant, which is noted.
std::vector<std::optional<std::string>> event_days(const std::vector<protocol::AgentSessionEvent>& events,
                                                   local_day::Zone zone, UnreadableEvents& unreadable) {
  std::vector<std::optional<std::string>> out;
  out.reserve(events.size());
  local_day::DayOf day_of(zone);
  for (const auto& event : events) {
    auto day = day_of(event.observed_at);
    if (!day) unreadable.note(event.id);
    // An unreadable event keeps an empty slot, so that position i here is still event i.
    out.push_back(day ? std::optional<std::string>(std::move(*day)) : std::nullopt);
  }
  return out;
}

// Cuts the session's readable events into runs of one local day each and
// folds each run's signals into its day; unreadable events are left out and
// their neighbours still form runs.
std::expected<void, ErrorAnswer> accumulate_signals(Days& days, const std::vector<protocol::AgentSessionEvent>& events,
                                                    const std::vector<std::optional<std::string>>& at) {
  std::span<const protocol::AgentSessionEvent> all(events);
  std::vector<protocol::AgentSessionEvent> readable;
  std::vector<const std::string*> day_of;
  day_of.reserve(events.size());
  // Events are copied just when some must be left out, because a span needs its elements side by
  // side. Otherwise the original vector is used as it is.
  const bool any_unreadable = std::ranges::any_of(at, [](const auto& d) { return !d.has_value(); });
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!at[i]) continue;
    if (any_unreadable) readable.push_back(events[i]);
    // Points into `at`, which outlives this call. Unreadable events are skipped here as in
    // `readable`, so day_of[k] is the day of all[k] in both cases.
    day_of.push_back(&*at[i]);
  }
  // Set after the loop, because a growing vector may move its elements and leave an earlier span
  // dangling.
  if (any_unreadable) all = readable;
  std::size_t start = 0;
  // Runs one step past the last event to flush the final run; the size test comes first so
  // day_of[i] is not read there. For days A, A, B, i = 2 flushes events 0 and 1 as A, and i = 3
  // flushes event 2 as B. With no events the body does not run.
  for (std::size_t i = 1; i <= all.size(); ++i) {
    if (i == all.size() || *day_of[i] != *day_of[start]) {
      DADID_TRY(flush_slice(days, *day_of[start], all.subspan(start, i - start)));
      start = i;
    }
  }
  return {};
}

// The session's classified prompt turns into the day counters and lists.
// A turn's day is its event's (seq counts events from 1).
void accumulate_turns(Days& days, const std::vector<protocol::AgentSessionEvent>& events,
                      const std::vector<std::optional<std::string>>& at) {
  const auto turns = turns::derive_all_turns(events);
  for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
    const auto index = static_cast<std::size_t>(c.turn->seq - 1);
    // Drops turns of unreadable events, and a seq of 0, which wraps to an index beyond the list.
    if (index >= at.size() || !at[index]) continue;
    const auto& day = *at[index];
    days.mix[day].add(c.authorship);
    // The entry is made whoever wrote the turn. A day without human prompts therefore still
    // appears in the answer, with an empty list.
    auto& list = days.prompts[day];
    if (c.authorship == protocol::Authorship::kHuman) list.push_back(c.turn->summary);
  }
}

}  // namespace

// An absent count is not an error and gives an empty query, while a value that does not parse
// gives the error text. Zero and large counts pass through here and are settled by effective_days.
std::expected<DaysQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "days"));
  if (!raw) return DaysQuery{};
  DADID_ASSIGN_OR_RETURN(const auto days, query_form::parse_u32(*raw));
  return DaysQuery{days};
}

// The result is at least 1. get_helm_days relies on this: it subtracts n - 1 days, and an unsigned
// 0 would wrap.
std::uint32_t effective_days(const DaysQuery& query) {
  if (!query.days) return kDefaultDays;
  if (*query.days == 0) return 1;
  return std::min(*query.days, kMaxDays);
}

void UnreadableEvents::note(std::string_view event_id) {
  if (count == 0) first_id = std::string(event_id);
  ++count;
}

void UnreadableEvents::warn(std::string_view route) const {
  if (count == 0) return;
  spdlog::warn("{}: left out {} session event(s) whose observedAt is not a timestamp; first event_id={}", route, count,
               first_id);
}

namespace {

// Everything the answer reads from the ledger: the sessions active in the
// window from `bound` on, their events, the judges' daily means.
Answer read_days(const AppState& state, local_day::Zone zone, const std::string& bound, std::uint32_t n) {
  const store::AgentSessionStore sessions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto listed,
                         or_json_internal(sessions.list_sessions_active_since(bound), "list sessions: "));
  Days days;
  UnreadableEvents unreadable;
  for (const auto& session : listed) {
    DADID_ASSIGN_OR_RETURN(const auto events, or_json_internal(sessions.list_events(session.id), "list events: "));
    const auto at = event_days(events, zone, unreadable);
    DADID_TRY(accumulate_signals(days, events, at));
    accumulate_turns(days, events, at);
  }
  unreadable.warn("helm days");

  std::map<std::string, double> judge_means;
  // Without the judgment store the map stays empty and the days are answered without a judge mean.
  // A store that is there but fails to read fails the request.
  if (state.store_pool) {
    DADID_ASSIGN_OR_RETURN(
        const auto stats,
        or_json_internal(store::HelmJudgmentStore(*state.store_pool).daily_stats(n, zone), "daily judge stats: "));
    for (const auto& s : stats) {
      // A day without an average gets no entry, which keeps it apart from a day whose mean is 0.
      if (s.average_score) judge_means[s.day] = *s.average_score;
    }
  }

  std::vector<nlohmann::json> bodies;
  const FactorSignals no_signals;
  const OriginMix no_mix;
  // Walks back from the newest day until n are taken. The count is the limit here, not the bound:
  // events are listed by session alone, so a session active in the window can also bring in
  // earlier days.
  for (auto it = days.prompts.rbegin(); it != days.prompts.rend() && bodies.size() < n; ++it) {
    const auto& day = it->first;
    const auto signals = days.signals.find(day);
    const auto mean = judge_means.find(day);
    const auto mix = days.mix.find(day);
    bodies.push_back(helm_day_body::body(day, it->second, signals != days.signals.end() ? signals->second : no_signals,
                                         mean != judge_means.end() ? std::optional<double>(mean->second) : std::nullopt,
                                         mix != days.mix.end() ? mix->second : no_mix));
  }
  // Puts the days oldest first, before the directions are attached to the list in that order.
  std::reverse(bodies.begin(), bodies.end());
  helm_day_body::attach_shareable_directions(bodies);

  nlohmann::json out = nlohmann::json::object();
  out["days"] = nlohmann::json(std::move(bodies));
  return Response::json(200, json::write_value(out));
}

}  // namespace

Answer get_helm_days(const AppState& state, Request&, const DaysQuery& query) {
  const std::uint32_t n = effective_days(query);
  DADID_ASSIGN_OR_RETURN(const auto zone, digest::zone());

  // Read once, so that today, the bound and the key agree even when midnight passes during the
  // request.
  const std::string now = state.clock();
  DADID_ASSIGN_OR_RETURN(const auto today, or_json_text(local_day::day_of(now, zone), 500, ""));
  DADID_ASSIGN_OR_RETURN(const auto today_ymd,
                         or_json_text(local_day::parse_day(today), 500, "local today is unparseable: "));
  // Today is itself one of the n days, hence n - 1: a count of 7 goes back 6 days, a count of 1
  // stays on today. Going through sys_days carries the step over month and year ends.
  const std::chrono::year_month_day first_day{std::chrono::sys_days{today_ymd} - std::chrono::days{n - 1}};
  DADID_ASSIGN_OR_RETURN(const auto bound,
                         or_json_text(local_day::earliest_instant_of(local_day::day_text(first_day), zone), 500, ""));

  // The answer follows from the ledger, the zone, the local day, the count
  // and whether the judgment store is there.
  const auto read = [&] { return read_days(state, zone, bound, n); };
  // The key holds the effective count, so requests for 366 and 500 days share one answer. The
  // bound is left out because it follows from the zone, today and n. Once the local day changes,
  // the key does too.
  return kept_answer(state, fmt::format("helm days|{}|{}|{}|{}", fmt::ptr(zone), today, n, state.store_pool.has_value()),
                     read);
}

}  // namespace dadid::daemon::http::helm_day_route
