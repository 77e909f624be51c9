#include "daemon/http/session_correlation.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::session_correlation {

namespace pj = ::dadid::json;

SortKey TimelineEntry::sort_key(const TimelineEntry& entry) {
  return SortKey{entry.at, entry.type, std::string(pj::to_wire(entry.agent)), entry.session_id, entry.entry_id};
}

nlohmann::json TimelineEntry::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["at"] = at;
  out["agent"] = pj::to_wire(agent);
  out["sessionId"] = session_id;
  out["entryId"] = entry_id;
  out["type"] = type == TimelineEntryType::SessionStart ? "session_start" : "event";
  if (repo) out["repo"] = *repo;
  if (branch) out["branch"] = *branch;
  if (title) out["title"] = *title;
  if (event_kind) out["eventKind"] = pj::to_wire(*event_kind);
  if (summary) out["summary"] = *summary;
  if (exit_code) out["exitCode"] = *exit_code;
  if (test_passed) out["testPassed"] = *test_passed;
  if (decision) out["decision"] = pj::to_wire(*decision);
  return out;
}

std::vector<TimelineEntry> build_timeline(const store::WorktreeCorrelation& correlation, std::size_t cap) {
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
    auto key = TimelineEntry::sort_key(e);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  for (const auto& ev : correlation.events) {
    const auto agent = agents.find(ev.session_id);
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
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (keyed.size() > cap) keyed.resize(cap);
  std::vector<TimelineEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

std::expected<Query, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto worktree, query_form::find_value(query, "worktree"));
  return Query{std::move(worktree)};
}

Answer session_correlation(const AppState& state, Request&, const Query& query) {
  const std::string worktree = query.worktree ? std::string(trim_unicode(*query.worktree)) : std::string();
  if (worktree.empty()) return std::unexpected(ErrorAnswer::text(400, "worktree query parameter is required"));
  DADID_ASSIGN_OR_RETURN(
      const auto correlation,
      or_text(store::AgentSessionStore(state.ledger).correlate_worktree(worktree, kSessionLimit), 500,
              "session correlation: "));
  nlohmann::json answer = nlohmann::json::object();
  answer["worktree"] = worktree;
  const std::size_t sessions = correlation.sessions.size();
  const std::size_t entries = sessions + correlation.events.size();
  nlohmann::json timeline = nlohmann::json::array();
  for (const auto& e : build_timeline(correlation, kTimelineCap)) timeline.push_back(e.to_json());
  answer["sessionCount"] = sessions;
  answer["timeline"] = std::move(timeline);
  answer["truncated"] = sessions >= static_cast<std::size_t>(kSessionLimit) || entries > kTimelineCap;
  return Response::json(200, pj::write_value(answer));
}

}  // namespace dadid::daemon::http::session_correlation
