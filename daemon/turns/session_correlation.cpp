/*
 * Builds the timeline of one worktree from the sessions and events the store returns. correlate
 * trims and checks the query, reads the ledger and hands the result to build_timeline, which turns
 * both lists into entries of one shape, sorts them by key and cuts them at the cap. correlate then
 * works out the truncated flag from the sizes of the lists it read, not from the finished
 * timeline.
 */
#include "daemon/turns/session_correlation.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "daemon/base/step_error.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::session_correlation {

namespace {

namespace pj = ::dadid::json;

// The fields stand in the order of their JSON keys, which is not the member order of the struct; a
// new field belongs at its sorted place.
constexpr auto kTimelineEntry = pj::record<TimelineEntry>(
    "TimelineEntry", pj::required("agent", &TimelineEntry::agent), pj::required("at", &TimelineEntry::at),
    pj::optional("branch", &TimelineEntry::branch), pj::optional("decision", &TimelineEntry::decision),
    pj::required("entryId", &TimelineEntry::entry_id), pj::optional("eventKind", &TimelineEntry::event_kind),
    pj::optional("exitCode", &TimelineEntry::exit_code), pj::optional("repo", &TimelineEntry::repo),
    pj::required("sessionId", &TimelineEntry::session_id), pj::optional("summary", &TimelineEntry::summary),
    pj::optional("testPassed", &TimelineEntry::test_passed), pj::optional("title", &TimelineEntry::title),
    pj::required("type", &TimelineEntry::type));
constexpr auto kCorrelation = pj::record<Correlation>(
    "Correlation", pj::required("sessionCount", &Correlation::session_count),
    pj::required("timeline", &Correlation::timeline), pj::required("truncated", &Correlation::truncated),
    pj::required("worktree", &Correlation::worktree));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(TimelineEntry, kTimelineEntry)
DADID_JSON_WRITE_RECORD_IMPL(Correlation, kCorrelation)

SortKey TimelineEntry::sort_key(const TimelineEntry& entry) {
  // The time compares as text, so entries sort by time as long as the timestamps share one format.
  // The agent ranks by its wire text, not by its enumerator.
  return SortKey{entry.at, entry.type, std::string(pj::to_wire(entry.agent)), entry.session_id, entry.entry_id};
}

std::vector<TimelineEntry> build_timeline(const store::WorktreeCorrelation& correlation, std::size_t cap) {
  // The keys are views into the ids held by the correlation, which must outlive this map.
  std::unordered_map<std::string_view, protocol::AgentKind> agents;
  for (const auto& s : correlation.sessions) agents.emplace(s.id, s.agent);
  std::vector<std::pair<SortKey, TimelineEntry>> keyed;
  keyed.reserve(correlation.sessions.size() + correlation.events.size());
  for (const auto& s : correlation.sessions) {
    TimelineEntry e;
    e.at = s.started_at;
    e.agent = s.agent;
    e.session_id = s.id;
    e.entry_id = s.id;
    e.type = TimelineEntryType::SessionStart;
    e.repo = s.repo;
    e.branch = s.branch;
    e.title = s.title;
    // The key takes its own copies of the strings, so it has to be built before the entry is
    // moved.
    auto key = TimelineEntry::sort_key(e);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  for (const auto& ev : correlation.events) {
    const auto agent = agents.find(ev.session_id);
    // An event carries no agent of its own here, so one whose session is not in the list is left
    // out.
    if (agent == agents.end()) continue;
    TimelineEntry e;
    e.at = ev.observed_at;
    e.agent = agent->second;
    e.session_id = ev.session_id;
    e.entry_id = ev.id;
    e.type = TimelineEntryType::Event;
    e.event_kind = ev.kind;
    e.summary = ev.summary;
    e.exit_code = ev.exit_code;
    e.test_passed = ev.test_passed;
    e.decision = ev.decision;
    auto key = TimelineEntry::sort_key(e);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  // Entries with equal keys stay in the order they were added above.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Cutting after the sort keeps the earliest entries and drops the latest.
  if (keyed.size() > cap) keyed.resize(cap);
  std::vector<TimelineEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

Result<Correlation> correlate(const Deps& deps, const Request&, const Query& query) {
  Correlation out;
  out.worktree = query.worktree ? std::string(trim_unicode(*query.worktree)) : std::string();
  // A missing parameter and one that trims to nothing both end here, before the ledger is read.
  if (out.worktree.empty()) return fail(DaemonError::invalid_input("worktree query parameter is required"));
  DADID_ASSIGN_OR_RETURN(const auto correlation,
                         in_step(store::AgentSessionStore(deps.ledger).correlate_worktree(out.worktree, kSessionLimit),
                                 "session correlation: "));
  out.session_count = correlation.sessions.size();
  const std::size_t entries = out.session_count + correlation.events.size();
  out.timeline = build_timeline(correlation, kTimelineCap);
  // Exactly 200 sessions already count as truncated, since a full list cannot show whether more
  // exist. The entry count is exact: 5000 entries fit, 5001 do not.
  out.truncated = out.session_count >= static_cast<std::size_t>(kSessionLimit) || entries > kTimelineCap;
  return out;
}

}  // namespace dadid::daemon::session_correlation
