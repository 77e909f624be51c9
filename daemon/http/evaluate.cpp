/*
 * Scores one session within the request and answers with its stored judgment. The model API, the
 * key store and the credential are obtained first, so a missing one ends the request before any
 * scoring. `score_one` then works on the ledger's stores, and the judgment is read back from there
 * afterwards, since the call itself returns only a count.
 */
#include "daemon/http/evaluate.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::evaluate {

namespace {

// This route's mapping: 500 with the full display text for every kind.
template <class T>
std::expected<T, ErrorAnswer> or_internal_text(Result<T> r) {
  return or_json_internal(std::move(r), "");
}

}  // namespace

Answer evaluate_session(const AppState& state, Request& req) {
  const auto* id = req.param("session_id");
  const std::string session_id = id ? *id : std::string();
  // The ledger stores are always present; the model side may not be.
  DADID_ASSIGN_OR_RETURN(const auto api, require_api(state));
  DADID_ASSIGN_OR_RETURN(const auto keys, require_store(state));
  DADID_ASSIGN_OR_RETURN(const auto credential, or_internal_text(keys->get_credential()));
  // A key that was never stored is 409, unlike a failed read of it, which the line above has
  // already answered with 500.
  if (!credential) return std::unexpected(ErrorAnswer::json_text(409, "model key not configured"));

  const std::string now = time::now_rfc3339_millis();
  const scoring_worker::Stores stores(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto scored,
                         or_internal_text(scoring_worker::score_one(stores.sessions, stores.turn_scores,
                                                                    stores.judgments, api, *credential, session_id,
                                                                    now, state.scoring.prefilter_enabled)));
  // The count alone can't tell an unknown id from a session with nothing to score, so one 404
  // names both.
  if (scored == 0) {
    return std::unexpected(ErrorAnswer::json_text(404, fmt::format("unknown or empty session '{}'", session_id)));
  }
  DADID_ASSIGN_OR_RETURN(const auto judgment, or_internal_text(stores.judgments.get(session_id)));

  // Turns can be scored without a judgment being found. Then `rubricJudged` is false and the
  // level, score and evidence fields are null, while `turnsScored` still holds its count, say 4. A
  // judgment that lacks a level or score gives null for that field with `rubricJudged` true.
  nlohmann::json body = nlohmann::json::object();
  body["insufficientEvidence"] = judgment ? nlohmann::json(judgment->insufficient_evidence) : nlohmann::json(nullptr);
  body["level"] = judgment && judgment->level ? nlohmann::json(*judgment->level) : nlohmann::json(nullptr);
  body["rubricJudged"] = judgment.has_value();
  body["score"] = judgment && judgment->score ? nlohmann::json(*judgment->score) : nlohmann::json(nullptr);
  body["turnsScored"] = static_cast<std::uint64_t>(scored);
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::evaluate
