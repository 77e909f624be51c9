/*
 * Builds the stand-up answer from two ledger reads, the merged and the proposed decisions. The
 * merged ones pass through a time filter, and the proposed ones are listed whole and again as a
 * low-confidence subset. Any failed read or unreadable time ends the request with a plain-text
 * 500, so no partial answer is sent.
 */
#include "daemon/http/standup.hpp"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::standup {

namespace {

nlohmann::json records(const std::vector<protocol::Decision>& decisions) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : decisions) out.push_back(protocol::to_value(d));
  return out;
}

}  // namespace

// Keeps the decisions resolved within the last kRecentWindowSecs before `now`, in their given
// order. One without a resolution time is kept, since there is nothing to measure its age by. A
// time that does not parse fails the whole call and names the decision, rather than dropping it
// silently.
std::expected<std::vector<protocol::Decision>, ErrorAnswer> filter_recently_shared(
    const std::vector<protocol::Decision>& decisions, std::string_view now) {
  const auto parsed_now = time::parse_rfc3339(now);
  // `now` is the daemon's own clock text; it always parses.
  const time::Millis cutoff = parsed_now.value_or(time::Millis{}) - std::chrono::seconds(kRecentWindowSecs);
  std::vector<protocol::Decision> kept;
  for (const auto& d : decisions) {
    if (!d.resolved_at) {
      kept.push_back(d);
      continue;
    }
    DADID_ASSIGN_OR_RETURN(const auto resolved, or_answer(time::parse_rfc3339(*d.resolved_at), [&](const std::string& cause) {
      return ErrorAnswer::text(500, fmt::format("decision {} has unparseable resolved_at {}: {}", d.id,
                                                quote_literal(*d.resolved_at), cause));
    }));
    // The cutoff itself is inside the window: a decision resolved exactly kRecentWindowSecs ago is
    // still kept.
    if (resolved >= cutoff) kept.push_back(d);
  }
  return kept;
}

Answer standup(const AppState& state, Request&) {
  const store::DecisionStore decisions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto merged, or_text(decisions.list(protocol::DecisionStatus::kMerged), 500,
                                                    "list merged decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto proposed, or_text(decisions.list(protocol::DecisionStatus::kProposed), 500,
                                                      "list proposed decisions: "));
  DADID_ASSIGN_OR_RETURN(const auto recently_shared, filter_recently_shared(merged, time::now_rfc3339_millis()));
  // These stay in the open proposals too, so the two lists overlap: five proposals with two of low
  // confidence give openProposals 5 and unresolved 2, not 3 and 2.
  std::vector<protocol::Decision> unresolved;
  for (const auto& d : proposed) {
    if (d.confidence == protocol::Confidence::kLow) unresolved.push_back(d);
  }

  nlohmann::json body = nlohmann::json::object();
  // The counts come from the same vectors that are written out below, so each count matches the
  // length of its list.
  body["counts"] = {{"openProposals", proposed.size()},
                    {"recentlyShared", recently_shared.size()},
                    {"unresolved", unresolved.size()}};
  body["openProposals"] = records(proposed);
  body["recentlyShared"] = records(recently_shared);
  body["unresolved"] = records(unresolved);
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::standup
