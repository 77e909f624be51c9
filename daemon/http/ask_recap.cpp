#include "daemon/http/ask_recap.hpp"

#include <cmath>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/workflow_stage.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/stage_profile_store.hpp"

namespace dadid::daemon::http::handlers {

namespace {

constexpr auto kAskRequest = json::record<AskRequest>("AskRequest", json::required("query", &AskRequest::query));

nlohmann::json answer_entry(const protocol::MemoryHit& hit) {
  nlohmann::json entry = nlohmann::json::object();
  entry["content"] = hit.content;
  entry["memoryId"] = hit.memory_id ? nlohmann::json(*hit.memory_id) : nlohmann::json(nullptr);
  entry["provenance"] = protocol::to_value(hit.provenance);
  entry["score"] = hit.score && std::isfinite(*hit.score) ? nlohmann::json(*hit.score) : nlohmann::json(nullptr);
  return entry;
}

}  // namespace

DADID_JSON_RECORD_IMPL(AskRequest, kAskRequest)

std::expected<RecapParams, std::string> read_recap_params(std::string_view query) {
  RecapParams params;
  DADID_ASSIGN_OR_RETURN(params.scope, query_form::find_value(query, "scope"));
  return params;
}

Answer ask(const AppState& state, Request&, AskRequest& body) {
  nlohmann::json answers = nlohmann::json::array();
  if (state.memory) {
    DADID_ASSIGN_OR_RETURN(const auto hits, or_internal(state.memory->search(body.query, {}, kAskHits), "ask search: "));
    for (const auto& hit : hits) answers.push_back(answer_entry(hit));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["answers"] = std::move(answers);
  answer["query"] = body.query;
  return Response::json(200, json::write_value(answer));
}

Answer list_recaps(const AppState& state, Request&, const RecapParams& params) {
  // Exact words: no trimming, no case folding.
  const std::string scope = params.scope.value_or("");
  const bool team = scope == "team";
  if (!team && !scope.empty() && scope != "local") {
    return std::unexpected(ErrorAnswer::text(400, "scope must be 'local' or 'team'"));
  }
  DADID_ASSIGN_OR_RETURN(const auto profiles, or_internal(store::WorkflowStageProfileStore(state.ledger).list_all(),
                                                          "list stage profiles: "));
  std::vector<protocol::RecapEnvelope> recaps;
  for (const auto& profile : profiles) {
    if (team && profile.visibility != protocol::ProfileVisibility::kTeam) continue;
    recaps.push_back(protocol::RecapEnvelope::from_profile(profile));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["recaps"] = protocol::to_value(recaps);
  return Response::json(200, json::write_value(answer));
}

}  // namespace dadid::daemon::http::handlers
