/*
 * Serves two JSON reads. ask passes the question to the memory provider and turns the hits into
 * answer entries; list_recaps loads the stage profiles from the ledger and wraps those that pass
 * the scope check as envelopes. Both build a JSON object for json::write_value, and both send a
 * failure of the underlying read through ask_recap_step_error, which keeps its kind. No state is
 * kept here between requests.
 */
#include "daemon/memory/ask_recap.hpp"

#include <cmath>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/workflow_stage.hpp"
#include "daemon/store/stage_profile_store.hpp"

namespace dadid::daemon::memory {

namespace {

constexpr auto kAskRequest = json::record<AskRequest>("AskRequest", json::required("query", &AskRequest::query));

nlohmann::json ask_answer_entry(const protocol::MemoryHit& hit) {
  nlohmann::json entry = nlohmann::json::object();
  entry["content"] = hit.content;
  entry["memoryId"] = hit.memory_id ? nlohmann::json(*hit.memory_id) : nlohmann::json(nullptr);
  entry["provenance"] = protocol::to_value(hit.provenance);
  // JSON has no form for NaN or infinity, so such a score is sent as null, just like a missing
  // one.
  entry["score"] = hit.score && std::isfinite(*hit.score) ? nlohmann::json(*hit.score) : nlohmann::json(nullptr);
  return entry;
}

// The failure as it came, its step named first in the payload.
DaemonError ask_recap_step_error(std::string_view step, const DaemonError& error) {
  // The step brings its own colon and space, since the two texts are joined as they are.
  return DaemonError(error.kind(), std::string(step) + error.display());
}

}  // namespace

DADID_JSON_RECORD_IMPL(AskRequest, kAskRequest)

Result<WrittenJson> ask(const AskDeps& deps, const net::server::Request&, AskRequest& body) {
  nlohmann::json answers = nlohmann::json::array();
  const auto hits = deps.memory->search(body.query, {}, kAskHits);
  if (!hits) return fail(ask_recap_step_error("ask search: ", hits.error()));
  for (const auto& hit : *hits) answers.push_back(ask_answer_entry(hit));
  nlohmann::json answer = nlohmann::json::object();
  answer["answers"] = std::move(answers);
  answer["query"] = body.query;
  return WrittenJson{json::write_value(answer)};
}

Result<WrittenJson> list_recaps(const RecapDeps& deps, const net::server::Request&, const RecapParams& params) {
  // Exact words: no trimming, no case folding.
  const std::string scope = params.scope.value_or("");
  const bool team = scope == "team";
  // An absent scope was turned into the empty one above. Both it and "local" list profiles of
  // whatever visibility, team ones included; "Team" is refused.
  if (!team && !scope.empty() && scope != "local") {
    return fail(DaemonError::invalid_input("scope must be 'local' or 'team'"));
  }
  const auto profiles = store::WorkflowStageProfileStore(deps.ledger).list_all();
  if (!profiles) return fail(ask_recap_step_error("list stage profiles: ", profiles.error()));
  std::vector<protocol::RecapEnvelope> recaps;
  for (const auto& profile : *profiles) {
    if (team && profile.visibility != protocol::ProfileVisibility::kTeam) continue;
    recaps.push_back(protocol::RecapEnvelope::from_profile(profile));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["recaps"] = protocol::to_value(recaps);
  return WrittenJson{json::write_value(answer)};
}

}  // namespace dadid::daemon::memory
