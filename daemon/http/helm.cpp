/*
 * Looks up one session's judgment through the store pool and writes it as a JSON object whose
 * judged flag tells the client whether the other keys are there.
 */
#include "daemon/http/helm.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/store/helm_judgment_store.hpp"

namespace dadid::daemon::http::helm {

Answer get_helm_judgment(const AppState& state, Request& req) {
  const auto* session_id = req.param("session_id");
  // A missing path parameter becomes an empty id and goes through the lookup like any other, so
  // the null pointer is not followed.
  const std::string id = session_id ? std::string(*session_id) : std::string();
  if (!state.store_pool) return std::unexpected(ErrorAnswer::internal("helm judgment store unavailable"));
  DADID_ASSIGN_OR_RETURN(const auto stored,
                         or_json_internal(store::HelmJudgmentStore(*state.store_pool).get(id), "get helm judgment: "));
  nlohmann::json out = nlohmann::json::object();
  if (!stored) {
    out["judged"] = false;
    return Response::json(200, json::write_value(out));
  }
  // The verdicts are kept as JSON text. Parsing them here lets them go out as nested JSON, not as
  // one quoted string.
  auto verdicts = json::read_text<nlohmann::json>(stored->verdicts_json);
  if (!verdicts) {
    return std::unexpected(ErrorAnswer::internal("stored verdicts_json is unparseable: " + verdicts.error().text()));
  }
  // An empty optional is written as null, so level and score are present in a judged answer even
  // without a value.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  out["insufficientEvidence"] = stored->insufficient_evidence;
  out["judged"] = true;
  out["judgedAt"] = stored->judged_at;
  out["level"] = opt(stored->level);
  out["nCount"] = stored->n_count;
  out["pCount"] = stored->p_count;
  out["rubricVersion"] = stored->rubric_version;
  out["score"] = opt(stored->score);
  out["verdicts"] = std::move(*verdicts);
  return Response::json(200, json::write_value(out));
}

}  // namespace dadid::daemon::http::helm
