/*
 * Reads recorded nudges from the ledger through the budget store and moves each row into an event;
 * the two constexpr record descriptions give the reply its JSON keys.
 */
#include "daemon/steering/nudge_events.hpp"

#include <algorithm>

#include "daemon/store/nudge_budget_store.hpp"

namespace dadid::daemon::nudge_events {

namespace {

constexpr auto kNudgeEvent = json::record<NudgeEvent>(
    "NudgeEvent", json::optional("confirmedAt", &NudgeEvent::confirmed_at).write_null(),
    json::required("createdAt", &NudgeEvent::created_at), json::required("id", &NudgeEvent::id),
    json::required("localDay", &NudgeEvent::local_day), json::required("pattern", &NudgeEvent::pattern));
constexpr auto kNudgeEvents = json::record<NudgeEvents>(
    "NudgeEvents", json::required("events", &NudgeEvents::events), json::required("limit", &NudgeEvents::limit));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(NudgeEvent, kNudgeEvent)
DADID_JSON_WRITE_RECORD_IMPL(NudgeEvents, kNudgeEvents)

Result<NudgeEvents> recent(const Deps& deps, const Request&, const EventsQuery& query) {
  NudgeEvents out;
  // The held value is also what the reply reports: a request for 5,000 answers with 1,000, and -5
  // becomes 0 and ends at the next line.
  out.limit = std::clamp<std::int64_t>(query.limit.value_or(kDefaultLimit), 0, kMaxLimit);
  if (out.limit == 0) return out;
  auto rows = store::NudgeBudgetStore(deps.ledger).recent_events(out.limit);
  if (!rows) return fail(DaemonError::database("read nudge events: " + rows.error().display()));
  out.events.reserve(rows->size());
  for (auto& row : *rows) {
    // Filled by position: four of NudgeEvent's fields are plain strings, so a change to their
    // order there must be made here too, or values swap without a compile error.
    out.events.push_back(NudgeEvent{std::move(row.confirmed_at), std::move(row.created_at), std::move(row.id),
                                    std::move(row.local_day), std::move(row.pattern)});
  }
  return out;
}

}  // namespace dadid::daemon::nudge_events
