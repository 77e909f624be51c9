/*
 * Turns one session's events into turn scores and a rubric judgment, both asked of the
 * credential's provider. The turns are derived, optionally prefiltered, and cut into two windows,
 * one for the judge and one for the scorer. The two requests overlap, and nothing is stored until
 * both have come back. Scores are stored first and stand on their own, so a failed judge request
 * still ends in success. The result is the number of scores kept, or 0 when there was nothing to
 * score.
 */
#include <future>
#include <thread>

#include <spdlog/spdlog.h>

#include "dadid_protocol/helm_rubric.hpp"
#include "daemon/model/providers.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/steering/prefilter.hpp"

namespace dadid::daemon::scoring_worker {

namespace {

using model::scoring::TurnInput;

bool is_prompt(std::string_view kind) { return kind == "user"; }

// A "user" turn counts only if its authorship is human; the other three kinds count by kind alone.
// The figure goes to the log and decides nothing.
bool counts_as_human(const TurnInput& t) {
  if (is_prompt(t.kind)) return t.authorship == protocol::Authorship::kHuman;
  return t.kind == "human" || t.kind == "task_prompt" || t.kind == "user_decision";
}

std::string score_text(const std::optional<std::uint32_t>& score) {
  return score ? std::to_string(*score) : std::string("none");
}

}  // namespace

Result<std::size_t> score_one(const store::AgentSessionStore& sessions, const store::TurnScoreStore& turn_scores,
                              const store::HelmJudgmentStore& judgments, const model::ModelApi& model_api,
                              const model::ModelCredential& credential, std::string_view session_id,
                              std::string_view now, bool prefilter_enabled, const Offload& offload,
                              std::uint32_t* requests_sent) {
  // Cleared first, so every return before the requests reports that none was sent. The pointer may
  // be null.
  if (requests_sent != nullptr) *requests_sent = 0;
  auto events = sessions.list_events(session_id);
  if (!events) return fail(events.error());
  const auto turns = turns::derive_all_turns(*events);
  if (turns.empty()) return 0;

  std::size_t prefiltered = 0;
  std::vector<TurnInput> inputs;
  inputs.reserve(turns.size());
  for (const auto& turn : turns) {
    // Only prompts can be dropped here; turns of other roles pass whatever their text.
    if (prefilter_enabled && is_prompt(turn.role) && prefilter::turn_skip(turn.summary)) {
      ++prefiltered;
      continue;
    }
    inputs.push_back(TurnInput::from_turn(turn));
  }
  if (inputs.empty()) return 0;

  const auto judge_window = model::scoring::select_judge_turns(inputs);
  const auto score_window = model::scoring::select_scoreable_turns(inputs);
  // Without a turn to score the job ends here, even if the judge window has turns, so no judgment
  // is made either.
  if (score_window.empty()) {
    spdlog::info("no human-authored prompts; nothing scored and no provider call made session_id={} selected={}",
                 session_id, judge_window.size());
    return 0;
  }
  const auto human_turns = std::ranges::count_if(judge_window, counts_as_human);
  spdlog::info("selected turns for scoring session_id={} events={} selected={} prefiltered_turns={} human_turns={}",
               session_id, events->size(), judge_window.size(), prefiltered, human_turns);

  auto base_url = model_api.base_url_for_credential(credential);
  if (!base_url) return fail(base_url.error());

  const auto scorer = model::scorer(credential.provider);
  const auto judge = model::judge(credential.provider);
  const model::ModelHttpClient& client = model_api.http();

  // The judging request runs beside the scoring request; both are awaited
  // before anything is written.
  if (requests_sent != nullptr) *requests_sent = kCallsPerJob;
  std::promise<Result<protocol::ItemVerdicts>> judged_promise;
  auto judged_future = judged_promise.get_future();
  auto judge_work = [&] {
    // An exception leaving a thread would end the process, and a promise left unset would not give
    // the waiting side a result. So a throw becomes an ordinary error and is treated like any
    // failed judge request.
    try {
      judged_promise.set_value(judge->judge_session(client, *base_url, credential.key, judge_window));
    } catch (const std::exception& e) {
      judged_promise.set_value(fail(DaemonError::http(fmt::format("helm judge: {}", e.what()))));
    }
  };
  std::thread own_thread;
  // An offload must really run the work, since the get() below waits for its promise without a
  // time limit. Without one, a thread is started for this call and joined below.
  if (offload) {
    offload(judge_work);
  } else {
    own_thread = std::thread(judge_work);
  }
  auto scored = scorer->score_turns(client, *base_url, credential.key, score_window);
  auto verdicts = judged_future.get();
  if (own_thread.joinable()) own_thread.join();

  // Looked at only after both requests are back. If scoring failed, a good verdict is dropped with
  // it and nothing is written.
  if (!scored) return fail(scored.error());
  const auto kept = model::scoring::retain_scoreable(score_window, *scored);
  if (auto r = turn_scores.upsert_scores(session_id, kept, now); !r) return fail(r.error());

  if (!verdicts) {
    spdlog::warn("turn scores stored; rubric judgement unavailable from this provider session_id={} provider={} error={}",
                 session_id, judge->provider_id(), verdicts.error().display());
    return kept.size();
  }

  protocol::RoleMap roles;
  // Built from judge_window, the same turns the judge was given, so each seq it was shown has a
  // label to be checked against.
  for (const auto& t : judge_window) roles.emplace(t.seq, std::string(model::scoring::turn_label(t)));
  const auto enforced = protocol::enforce_human_receipts(*verdicts, roles);
  // The judgment is computed from the enforced verdicts, and the same ones are serialized, so the
  // stored score and the stored verdicts agree.
  const auto judgment = protocol::judge(enforced);
  std::string verdicts_json;
  try {
    verdicts_json = protocol::write_item_verdicts(enforced);
  } catch (const std::exception& e) {
    return fail(DaemonError::http(fmt::format("serialize helm verdicts: {}", e.what())));
  }
  // From the serialization on, a failure is returned as an error although the turn scores are
  // already stored.
  if (auto r = judgments.upsert(session_id, judgment, verdicts_json, now, std::string(judge->provider_id()),
                                std::string(judge->judge_model()));
      !r) {
    return fail(r.error());
  }
  spdlog::info(
      "helm rubric judgment recorded session_id={} score={} level={} p_count={} n_count={} insufficient_evidence={}",
      session_id, score_text(judgment.score), judgment.level.value_or("none"), judgment.p_count, judgment.n_count,
      judgment.insufficient_evidence);
  return kept.size();
}

}  // namespace dadid::daemon::scoring_worker
