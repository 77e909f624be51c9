#include "daemon/decisions/standup.hpp"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::decisions {

namespace {

nlohmann::json standup_records(const std::vector<protocol::Decision>& decisions) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : decisions) out.push_back(protocol::to_value(d));
  return out;
}

Result<std::vector<protocol::Decision>> standup_list(const StandupDeps& deps, protocol::DecisionStatus status,
                                                     std::string_view context) {
  auto listed = deps.store.list(status);
  if (!listed) return fail(DaemonError::database(std::string(context) + listed.error().display()));
  return listed;
}

}  // namespace

Result<std::vector<protocol::Decision>> filter_recently_shared(const std::vector<protocol::Decision>& decisions,
                                                               std::string_view now) {
  const auto parsed_now = time::parse_rfc3339(now);
  // `now` is the daemon's own clock text; it always parses.
  const time::Millis cutoff = parsed_now.value_or(time::Millis{}) - std::chrono::seconds(kRecentWindowSecs);
  std::vector<protocol::Decision> kept;
  for (const auto& d : decisions) {
    if (!d.resolved_at) {
      kept.push_back(d);
      continue;
    }
    const auto resolved = time::parse_rfc3339(*d.resolved_at);
    if (!resolved) {
      return fail(DaemonError::database(fmt::format("decision {} has unparseable resolved_at {}: {}", d.id,
                                                    quote_literal(*d.resolved_at), resolved.error())));
    }
    if (*resolved >= cutoff) kept.push_back(d);
  }
  return kept;
}

Result<WrittenJson> standup(const StandupDeps& deps, const net::server::Request&) {
  DADID_ASSIGN_OR_RETURN(const auto merged, standup_list(deps, protocol::DecisionStatus::kMerged, "list merged decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto proposed,
                         standup_list(deps, protocol::DecisionStatus::kProposed, "list proposed decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto recently_shared, filter_recently_shared(merged, deps.clock()));
  std::vector<protocol::Decision> unresolved;
  for (const auto& d : proposed) {
    if (d.confidence == protocol::Confidence::kLow) unresolved.push_back(d);
  }

  nlohmann::json body = nlohmann::json::object();
  body["counts"] = {{"openProposals", proposed.size()},
                    {"recentlyShared", recently_shared.size()},
                    {"unresolved", unresolved.size()}};
  body["openProposals"] = standup_records(proposed);
  body["recentlyShared"] = standup_records(recently_shared);
  body["unresolved"] = standup_records(unresolved);
  return WrittenJson{json::write_value(body)};
}

}  // namespace dadid::daemon::decisions
