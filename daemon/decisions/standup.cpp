#include "daemon/decisions/standup.hpp"

#include <chrono>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/decisions/decision_list.hpp"

namespace dadid::daemon::decisions {

namespace {

// ",\"key\":[...]" with each decision as its record, keys in byte order.
void standup_records(std::string& out, std::string_view key, const std::vector<const protocol::Decision*>& decisions) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    if (i > 0) out += ',';
    append_decision(out, *decisions[i]);
  }
  out += ']';
}

std::vector<const protocol::Decision*> standup_all(const std::vector<protocol::Decision>& decisions) {
  std::vector<const protocol::Decision*> out;
  out.reserve(decisions.size());
  for (const auto& d : decisions) out.push_back(&d);
  return out;
}

Result<std::vector<protocol::Decision>> standup_list(const StandupDeps& deps, protocol::DecisionStatus status,
                                                     std::string_view context) {
  auto listed = deps.store.list(status);
  if (!listed) return fail(DaemonError::database(std::string(context) + listed.error().display()));
  return listed;
}

// The recently shared among `decisions`, as pointers into it (see
// filter_recently_shared).
Result<std::vector<const protocol::Decision*>> standup_recent(const std::vector<protocol::Decision>& decisions,
                                                              std::string_view now) {
  const auto parsed_now = time::parse_rfc3339(now);
  // `now` is the daemon's own clock text; it always parses.
  const time::Millis cutoff = parsed_now.value_or(time::Millis{}) - std::chrono::seconds(kRecentWindowSecs);
  std::vector<const protocol::Decision*> kept;
  for (const auto& d : decisions) {
    if (!d.resolved_at) {
      kept.push_back(&d);
      continue;
    }
    const auto resolved = time::parse_rfc3339(*d.resolved_at);
    if (!resolved) {
      return fail(DaemonError::database(fmt::format("decision {} has unparseable resolved_at {}: {}", d.id,
                                                    quote_literal(*d.resolved_at), resolved.error())));
    }
    if (*resolved >= cutoff) kept.push_back(&d);
  }
  return kept;
}

}  // namespace

Result<std::vector<protocol::Decision>> filter_recently_shared(const std::vector<protocol::Decision>& decisions,
                                                               std::string_view now) {
  DADID_ASSIGN_OR_RETURN(const auto kept, standup_recent(decisions, now));
  std::vector<protocol::Decision> out;
  out.reserve(kept.size());
  for (const auto* d : kept) out.push_back(*d);
  return out;
}

Result<WrittenJson> standup(const StandupDeps& deps, const net::server::Request&) {
  DADID_ASSIGN_OR_RETURN(const auto merged, standup_list(deps, protocol::DecisionStatus::kMerged, "list merged decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto proposed,
                         standup_list(deps, protocol::DecisionStatus::kProposed, "list proposed decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto recently_shared, standup_recent(merged, deps.clock()));
  std::vector<const protocol::Decision*> unresolved;
  for (const auto& d : proposed) {
    if (d.confidence == protocol::Confidence::kLow) unresolved.push_back(&d);
  }
  // Written straight out, keys in byte order as the generic writer puts
  // them: the answer lists every open proposal, so no tree is built for it.
  std::string out = fmt::format(R"({{"counts":{{"openProposals":{},"recentlyShared":{},"unresolved":{}}})",
                                proposed.size(), recently_shared.size(), unresolved.size());
  standup_records(out, "openProposals", standup_all(proposed));
  standup_records(out, "recentlyShared", recently_shared);
  standup_records(out, "unresolved", unresolved);
  out += '}';
  return WrittenJson{std::move(out)};
}

}  // namespace dadid::daemon::decisions
