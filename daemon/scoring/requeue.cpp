/*
 * Walks one window of recent sessions and sorts each into exactly one count: already judged,
 * empty, or queued. The judgment is looked up before the events, so a judged session without
 * events counts as judged. With scope "all" that lookup is skipped and already_judged stays 0. On
 * success the three counts add up to considered, and all enqueues of a run share one clock
 * reading.
 */
#include "daemon/scoring/requeue.hpp"

#include <fmt/format.h>

#include "daemon/base/step_error.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/session_store.hpp"

namespace dadid::daemon::scoring_queue {

namespace {

namespace pj = ::dadid::json;

constexpr auto kRequeueAnswer = pj::record<RequeueAnswer>(
    "RequeueAnswer", pj::required("alreadyJudged", &RequeueAnswer::already_judged),
    pj::required("considered", &RequeueAnswer::considered),
    pj::required("emptySessions", &RequeueAnswer::empty_sessions), pj::required("limit", &RequeueAnswer::limit),
    pj::required("queued", &RequeueAnswer::queued), pj::required("truncated", &RequeueAnswer::truncated));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(RequeueAnswer, kRequeueAnswer)

Result<RequeueAnswer> requeue(const Deps& deps, const Request&, const RequeueQuery& query) {
  bool all = false;
  if (query.scope && *query.scope == "all") {
    all = true;
  } else if (query.scope && *query.scope != "unjudged") {
    // Refused before the ledger is read, so a mistyped scope queues nothing.
    return fail(DaemonError::invalid_input(fmt::format("unknown scope '{}'", *query.scope)));
  }

  const store::AgentSessionStore sessions(deps.ledger);
  const store::HelmJudgmentStore judgments(deps.ledger);
  const store::ScoringQueueStore queue(deps.ledger);

  DADID_ASSIGN_OR_RETURN(const auto recent, in_step(sessions.list_recent_sessions(kSessionWindow), "list sessions: "));
  const std::string now = deps.clock();

  RequeueAnswer out;
  for (const auto& session : recent) {
    if (!all) {
      DADID_ASSIGN_OR_RETURN(const auto judgment, in_step(judgments.get(session.id), "read judgment: "));
      if (judgment) {
        ++out.already_judged;
        continue;
      }
    }
    DADID_ASSIGN_OR_RETURN(const auto events,
                           in_step(sessions.list_events(session.id), fmt::format("list events {}: ", session.id)));
    if (events.empty()) {
      ++out.empty_sessions;
      continue;
    }
    DADID_TRY(in_step(queue.enqueue(session.id, now), fmt::format("enqueue {}: ", session.id)));
    ++out.queued;
  }
  out.considered = static_cast<std::int64_t>(recent.size());
  // True when the window was filled, meaning older sessions may have been left out: 499 listed
  // give false, 500 give true, even if the ledger holds exactly 500.
  out.truncated = out.considered == kSessionWindow;
  return out;
}

}  // namespace dadid::daemon::scoring_queue
