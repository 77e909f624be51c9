/*
 * Answers three requests about one session, named by the session_id parameter. One only reads
 * stored scores; one derives the turns from the session's events, has the provider score the
 * selected ones and stores the result; one runs the worker's own pass and then reads the judgment
 * back from the ledger. Failures go through two small wrappers that decide which error kind the
 * caller sees, so a new step has to pick the right one.
 */
#include "daemon/scoring/turn_scores.hpp"

#include <fmt/format.h>

#include "daemon/model/providers.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::turn_scores {

namespace {

constexpr auto kTurnScoreRow =
    json::record<ScoreRow>("ScoreRow", json::required("reason", &ScoreRow::reason),
                           json::required("score", &ScoreRow::score), json::required("seq", &ScoreRow::seq));
// write_null() makes an empty optional appear as null, so the key is still there for a session
// never scored.
constexpr auto kTurnStoredScores = json::record<StoredScores>(
    "StoredScores", json::optional("scoredAt", &StoredScores::scored_at).write_null(),
    json::required("scores", &StoredScores::scores));
constexpr auto kTurnNewScores = json::record<NewScores>("NewScores", json::required("scores", &NewScores::scores));
constexpr auto kTurnEvaluation = json::record<Evaluation>(
    "Evaluation", json::optional("insufficientEvidence", &Evaluation::insufficient_evidence).write_null(),
    json::optional("level", &Evaluation::level).write_null(),
    json::required("rubricJudged", &Evaluation::rubric_judged),
    json::optional("score", &Evaluation::score).write_null(),
    json::required("turnsScored", &Evaluation::turns_scored));

// A missing parameter becomes an empty id, which is then looked up like any other.
std::string turn_scores_session(const Request& req) {
  const auto* id = req.param("session_id");
  return id ? *id : std::string();
}

std::vector<ScoreRow> turn_score_rows(const std::vector<store::TurnScore>& scores) {
  std::vector<ScoreRow> rows;
  rows.reserve(scores.size());
  for (const auto& s : scores) rows.push_back(ScoreRow{s.reason, s.score, s.seq});
  return rows;
}

// A failure of ours, worded "{context}{full text}".
DaemonError turn_scores_ours(std::string_view context, const DaemonError& cause) {
  // The cause's own kind is dropped and survives only in the text, for example "list turn scores:
  // " followed by its full wording.
  return DaemonError::database(std::string(context) + cause.display());
}

// Hands a success on unchanged, so it can wrap a call inside DADID_ASSIGN_OR_RETURN.
template <class T>
Result<T> turn_scores_step(Result<T> r, std::string_view context = {}) {
  if (!r) return fail(turn_scores_ours(context, r.error()));
  return r;
}

// A provider's fault keeps its kind; anything else is ours.
template <class T>
Result<T> turn_scores_provider_step(Result<T> r) {
  if (!r && r.error().kind() != DaemonError::Kind::Http) return fail(turn_scores_ours({}, r.error()));
  return r;
}

// The same answer for a session that does not exist and one that has no turns; the callers cannot
// tell them apart.
DaemonError turn_scores_unknown(const std::string& session_id) {
  return DaemonError::not_found(fmt::format("unknown or empty session '{}'", session_id));
}

// The stored credential, or PolicyRejected when none is.
Result<model::ModelCredential> turn_scores_credential(const Deps& deps, bool provider_kinds) {
  auto credential = deps.keys->get_credential();
  // score_now passes true, so an Http error keeps its kind; evaluate passes false and turns every
  // failure into ours.
  if (provider_kinds) {
    DADID_TRY(turn_scores_provider_step(credential));
  } else {
    DADID_TRY(turn_scores_step(credential));
  }
  // There are two layers: the Result says whether the read worked, the optional inside whether a
  // credential is stored.
  if (!*credential) return fail(DaemonError::policy_rejected("model key not configured"));
  return **credential;
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(ScoreRow, kTurnScoreRow)
DADID_JSON_WRITE_RECORD_IMPL(StoredScores, kTurnStoredScores)
DADID_JSON_WRITE_RECORD_IMPL(NewScores, kTurnNewScores)
DADID_JSON_WRITE_RECORD_IMPL(Evaluation, kTurnEvaluation)

Result<StoredScores> stored(const ReadDeps& deps, const Request& req) {
  const std::string session_id = turn_scores_session(req);
  const store::TurnScoreStore store(deps.ledger);
  // Scores and time are two separate reads, each with its own prefix so that the message tells
  // which one failed.
  DADID_ASSIGN_OR_RETURN(const auto scores, turn_scores_step(store.list_scores(session_id), "list turn scores: "));
  DADID_ASSIGN_OR_RETURN(auto latest, turn_scores_step(store.latest_scored_at(session_id), "latest scored_at: "));
  return StoredScores{std::move(latest), turn_score_rows(scores)};
}

Result<NewScores> score_now(const Deps& deps, const Request& req) {
  const std::string session_id = turn_scores_session(req);
  const store::AgentSessionStore sessions(deps.ledger);
  DADID_ASSIGN_OR_RETURN(const auto events, turn_scores_step(sessions.list_events(session_id), "list session events: "));
  const auto turns = turns::derive_all_turns(events);
  // Checked before the credential, so an unknown session is NotFound even when no key is stored.
  // evaluate asks in the opposite order.
  if (turns.empty()) return fail(turn_scores_unknown(session_id));
  DADID_ASSIGN_OR_RETURN(const auto credential, turn_scores_credential(deps, true));

  std::vector<model::scoring::TurnInput> inputs;
  inputs.reserve(turns.size());
  for (const auto& t : turns) inputs.push_back(model::scoring::TurnInput::from_turn(t));
  const auto selected = model::scoring::select_scoreable_turns(inputs);
  // The session has turns but none to score, so it is refused before a request goes out.
  if (selected.empty()) {
    return fail(DaemonError::policy_rejected(
        fmt::format("session '{}' has no human-authored prompts to score", session_id)));
  }

  // The provider is asked before any ledger connection is taken.
  const auto scorer = model::scorer(credential.provider);
  // Both provider steps use the wrapper that lets Http through, which is how a provider's fault
  // reaches the caller as such.
  DADID_ASSIGN_OR_RETURN(const auto base_url, turn_scores_provider_step(deps.api.base_url_for_credential(credential)));
  DADID_ASSIGN_OR_RETURN(const auto scored,
                         turn_scores_provider_step(scorer->score_turns(deps.api.http(), base_url, credential.key, selected)));
  // The model may return scores for turns it was not asked about, so its answer is matched against
  // the selection.
  const auto kept = model::scoring::retain_scoreable(selected, scored);

  // Stored before answering: if the write fails the request fails, and no score is returned that
  // the ledger lacks. The time is read here, after the provider has replied.
  DADID_TRY(turn_scores_step(store::TurnScoreStore(deps.ledger).upsert_scores(session_id, kept, deps.clock()),
                         "upsert turn scores: "));
  return NewScores{turn_score_rows(kept)};
}

Result<Evaluation> evaluate(const Deps& deps, const Request& req) {
  const std::string session_id = turn_scores_session(req);
  DADID_ASSIGN_OR_RETURN(const auto credential, turn_scores_credential(deps, false));
  // Read once before the pass, so everything score_one stamps with it carries the same time.
  const std::string now = deps.clock();
  const scoring_worker::Stores stores(deps.ledger);
  DADID_ASSIGN_OR_RETURN(const auto scored,
                         turn_scores_step(scoring_worker::score_one(stores.sessions, stores.turn_scores, stores.judgments,
                                                                deps.api, credential, session_id, now,
                                                                deps.prefilter_enabled)));
  // Zero is how the pass reports a session without turns.
  if (scored == 0) return fail(turn_scores_unknown(session_id));
  // A session can have scored turns and no judgment; rubric_judged is then false and the three
  // optionals stay empty, written as null.
  DADID_ASSIGN_OR_RETURN(const auto judgment, turn_scores_step(stores.judgments.get(session_id)));
  Evaluation out;
  out.rubric_judged = judgment.has_value();
  out.turns_scored = static_cast<std::uint64_t>(scored);
  if (judgment) {
    out.insufficient_evidence = judgment->insufficient_evidence;
    out.level = judgment->level;
    out.score = judgment->score;
  }
  return out;
}

}  // namespace dadid::daemon::turn_scores
