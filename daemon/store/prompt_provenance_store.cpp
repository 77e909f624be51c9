/*
 * Counts the events of one kind by agent and authorship and finds each agent's latest time.
 * by_host tallies events per session, reads the sessions to turn each tally into a sum per agent
 * and authorship, and passes the sums as sorted rows to fold_hosts. The grouping happens in
 * memory, and the ordered map per_agent gives fold_hosts the row order it depends on.
 */
#include "daemon/store/prompt_provenance_store.hpp"

#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

// Each row is compared only with the last entry, so the rows of one agent must stand together:
// agents A, A, B give two entries, while A, B, A would give three.
Result<std::vector<HostPromptProvenance>> fold_hosts(const std::vector<HostPromptRow>& rows) {
  std::vector<HostPromptProvenance> out;
  for (const auto& row : rows) {
    const auto agent = pj::from_wire<protocol::AgentKind>(row.agent);
    if (!agent) {
      return fail(DaemonError::database(fmt::format("unreadable session agent {}: {}", row.agent,
                                                    pj::unknown_variant(row.agent, json_enum(protocol::AgentKind{}).wire))));
    }
    if (out.empty() || out.back().agent != *agent) out.push_back(HostPromptProvenance{*agent, {}, std::nullopt});
    auto& entry = out.back();
    entry.counts.add(row.authorship, row.count);
    // Times compare as text, which matches time order only while they share one format. A row
    // without a time leaves the entry's time as it is.
    if (row.latest && (!entry.last_prompt_at || *row.latest > *entry.last_prompt_at)) entry.last_prompt_at = row.latest;
  }
  return out;
}

Result<std::vector<HostPromptProvenance>> PromptProvenanceStore::by_host(std::string_view kind) const {
  constexpr std::string_view kContext = "query prompt provenance";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  // The prompts are folded per session straight off the prompt index, then
  // each session's agent is read once: joining every prompt to its session
  // cost a lookup per prompt, most of this read on a year of prompts.
  struct ProvenanceTally {
    std::int64_t count = 0;
    std::optional<std::string> latest;
  };
  using ByAuthorship = std::map<std::optional<std::string>, ProvenanceTally>;
  std::unordered_map<std::string, ByAuthorship> per_session;
  {
    const auto term = kind_term("kind", kind);
    DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT session_id, authorship, observed_at FROM "
                                                  "agent_session_events WHERE " +
                                                      term.sql,
                                                  std::string(kContext)));
    // The condition has a placeholder only when term.bound is set; binding without one would be an
    // error.
    if (term.bound) DADID_TRY(st.bind(1, kind));
    DADID_TRY(rows::each_row(st, [&](const Statement& s) {
      // A NULL authorship is a key of its own, separate from an empty text.
      auto& tally = per_session[s.column_text(0)][s.column_optional_text(1)];
      ++tally.count;
      // NULL never wins MAX; a text beats NULL and smaller texts.
      auto at = s.column_optional_text(2);
      if (at && (!tally.latest || *at > *tally.latest)) tally.latest = std::move(at);
    }));
  }
  // Agent text then authorship, in the byte order SQLite groups them in.
  std::map<std::pair<std::string, std::optional<std::string>>, ProvenanceTally> per_agent;
  // Without matching events there is nothing to assign, so the session table is not read.
  if (!per_session.empty()) {
    DADID_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id, agent FROM agent_sessions", std::string(kContext)));
    DADID_TRY(rows::each_row(st, [&](const Statement& s) {
      const auto found = per_session.find(s.column_text(0));
      // Skips sessions without matching events. Likewise, a tally whose session has no row here is
      // never looked up and stays out of the result.
      if (found == per_session.end()) return;
      const std::string agent = s.column_text(1);
      for (const auto& [authorship, tally] : found->second) {
        auto& sum = per_agent[{agent, authorship}];
        sum.count += tally.count;
        // Sessions with tallies of 3 at time t1 and 2 without a time sum to 5 at t1.
        if (tally.latest && (!sum.latest || *tally.latest > *sum.latest)) sum.latest = tally.latest;
      }
    }));
  }
  std::vector<HostPromptRow> grouped;
  grouped.reserve(per_agent.size());
  for (auto& [key, tally] : per_agent) {
    grouped.push_back(HostPromptRow{key.first, key.second, tally.count, std::move(tally.latest)});
  }
  return fold_hosts(grouped);
}

}  // namespace dadid::daemon::store
