/*
 * Writes stored judgments as one flat JSON array, leaving any grouping by repository to the
 * reader.
 */
#include "daemon/http/helm_project_scores_route.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/store/helm_judgment_store.hpp"

namespace dadid::daemon::http::helm_project_scores_route {

Answer get_project_scores(const AppState& state, Request&) {
  nlohmann::json sessions = nlohmann::json::array();
  // Without a store the answer is still 200 with an empty list, unlike the single-session route,
  // which answers an error. A failed read does end in an error.
  if (state.store_pool) {
    DADID_ASSIGN_OR_RETURN(
        const auto rows,
        or_json_internal(store::HelmJudgmentStore(*state.store_pool).project_judgments(kLimit), "project judgments: "));
    // Empty optionals become null, so the entries all carry the same keys.
    auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    for (const auto& r : rows) {
      nlohmann::json entry = nlohmann::json::object();
      entry["insufficientEvidence"] = r.insufficient_evidence;
      entry["judgedAt"] = r.judged_at;
      entry["level"] = opt(r.level);
      entry["repo"] = opt(r.repo);
      entry["score"] = opt(r.score);
      entry["sessionId"] = r.session_id;
      entry["worktreePath"] = opt(r.worktree_path);
      sessions.push_back(std::move(entry));
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["sessions"] = std::move(sessions);
  return Response::json(200, json::write_value(out));
}

}  // namespace dadid::daemon::http::helm_project_scores_route
