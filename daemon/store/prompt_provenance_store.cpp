#include "daemon/store/prompt_provenance_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace pj = dadid::json;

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
    if (row.latest && (!entry.last_prompt_at || *row.latest > *entry.last_prompt_at)) entry.last_prompt_at = row.latest;
  }
  return out;
}

Result<std::vector<HostPromptProvenance>> PromptProvenanceStore::by_host(std::string_view kind) const {
  constexpr std::string_view kContext = "query prompt provenance";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, kContext));
  const auto term = kind_term("e.kind", kind);
  DADID_ASSIGN_OR_RETURN(
      auto st, conn->prepare("SELECT s.agent, e.authorship, COUNT(*), MAX(e.observed_at) FROM agent_session_events e "
                             "JOIN agent_sessions s ON s.id = e.session_id WHERE " +
                                 term.sql + " GROUP BY s.agent, e.authorship ORDER BY s.agent ASC",
                             std::string(kContext)));
  if (term.bound) DADID_TRY(st.bind(1, kind));
  std::vector<HostPromptRow> grouped;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    grouped.push_back(
        HostPromptRow{s.column_text(0), s.column_optional_text(1), s.column_int64(2), s.column_optional_text(3)});
  }));
  return fold_hosts(grouped);
}

}  // namespace dadid::daemon::store
