/*
 * Reads a session's stored turn scores, or makes new ones on demand by asking the configured
 * model. Scoring derives turns from the session's events, picks those that can be scored, sends
 * them to the provider, drops answers for turns it did not pick, stores the rest and returns them.
 * A failing step ends the request with its own error answer, so nothing is written unless the
 * provider call succeeded. Both handlers build their rows with the same helper, so they share one
 * JSON shape.
 */
#include "daemon/http/turn_scores.hpp"

#include <fmt/format.h>

#include "dadid_json/writer.hpp"
#include "daemon/model/providers.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::http::turn_scores {

namespace {

using model::scoring::TurnInput;

// A missing path parameter becomes an empty id instead of a null dereference.
std::string session_of(const Request& req) {
  const auto* id = req.param("session_id");
  return id ? *id : std::string();
}

// Keeps the order it is given: by seq for stored rows, the model's order for fresh ones.
nlohmann::json score_rows(const std::vector<store::TurnScore>& scores) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& s : scores) rows.push_back(score_row(s));
  return rows;
}

}  // namespace

nlohmann::json score_row(const store::TurnScore& score) {
  nlohmann::json row = nlohmann::json::object();
  row["reason"] = score.reason;
  row["score"] = score.score;
  row["seq"] = score.seq;
  return row;
}

Answer get_turn_scores(const AppState& state, Request& req) {
  const std::string session_id = session_of(req);
  const store::TurnScoreStore store(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto scores, or_json_internal(store.list_scores(session_id), "list turn scores: "));
  // This is a separate query over the session; with no scores it yields no value, which is sent as
  // null with a 200.
  DADID_ASSIGN_OR_RETURN(const auto latest, or_json_internal(store.latest_scored_at(session_id), "latest scored_at: "));
  nlohmann::json body = nlohmann::json::object();
  body["scoredAt"] = latest ? nlohmann::json(*latest) : nlohmann::json(nullptr);
  body["scores"] = score_rows(scores);
  return Response::json(200, json::write_value(body));
}

Answer post_turn_scores(const AppState& state, Request& req) {
  const std::string session_id = session_of(req);
  const store::AgentSessionStore sessions(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto events,
                         or_json_internal(sessions.list_events(session_id), "list session events: "));
  const auto turns = turns::derive_all_turns(events);
  // An unknown session and one without turns look the same here, so they share one 404.
  if (turns.empty()) {
    return std::unexpected(ErrorAnswer::json_text(404, fmt::format("unknown or empty session '{}'", session_id)));
  }
  // Placed after the 404 and before the selection: without a key, an unknown session is still a
  // 404, but a session with no human prompts reports the missing key.
  DADID_ASSIGN_OR_RETURN(const auto model, require_model(state));

  std::vector<TurnInput> inputs;
  inputs.reserve(turns.size());
  for (const auto& t : turns) inputs.push_back(TurnInput::from_turn(t));
  const auto selected = model::scoring::select_scoreable_turns(inputs);
  if (selected.empty()) {
    return std::unexpected(ErrorAnswer::json_text(
        409, fmt::format("session '{}' has no human-authored prompts to score", session_id)));
  }

  // The provider is asked before any ledger connection is taken.
  const auto scorer = model::scorer(model.credential.provider);
  // This can refuse, for example for a local runtime not verified by this process, and then
  // nothing has been sent.
  DADID_ASSIGN_OR_RETURN(const auto base_url, or_mapped(model.api.base_url_for_credential(model.credential)));
  DADID_ASSIGN_OR_RETURN(const auto scored, or_mapped(scorer->score_turns(model.api.http(), base_url,
                                                                           model.credential.key, selected)));
  // Filters by the selected turns only. If the model names one turn twice, both entries remain.
  const auto kept = model::scoring::retain_scoreable(selected, scored);

  // Taken once, so all rows of this request carry the same scored_at.
  const std::string now = time::now_rfc3339_millis();
  // Storing comes before the answer, so a 200 means the scores are in the ledger; if it fails, the
  // client gets the error and not the scores.
  DADID_TRY(or_json_internal(store::TurnScoreStore(state.ledger).upsert_scores(session_id, kept, now),
                             "upsert turn scores: "));
  nlohmann::json body = nlohmann::json::object();
  // Built from the kept entries and not read back, so a turn named twice is listed twice here
  // although the ledger holds its last score.
  body["scores"] = score_rows(kept);
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::turn_scores
