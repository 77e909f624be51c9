#include "daemon/http/requeue.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::requeue {

std::expected<RequeueQuery, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto scope, query_form::find_value(query, "scope"));
  return RequeueQuery{std::move(scope)};
}

Answer requeue(const AppState& state, Request&, const RequeueQuery& query) {
  bool all = false;
  if (query.scope && *query.scope == "all") {
    all = true;
  } else if (query.scope && *query.scope != "unjudged") {
    return std::unexpected(ErrorAnswer::bad_request(fmt::format("unknown scope '{}'", *query.scope)));
  }

  const store::AgentSessionStore sessions(state.ledger);
  const store::HelmJudgmentStore judgments(state.ledger);
  const store::ScoringQueueStore queue(state.ledger);

  DADID_ASSIGN_OR_RETURN(const auto recent,
                         or_json_internal(sessions.list_recent_sessions(kSessionWindow), "list sessions: "));
  const std::string now = time::now_rfc3339_millis();

  std::int64_t already_judged = 0;
  std::int64_t empty_sessions = 0;
  std::int64_t queued = 0;
  for (const auto& session : recent) {
    if (!all) {
      DADID_ASSIGN_OR_RETURN(const auto judgment, or_json_internal(judgments.get(session.id), "read judgment: "));
      if (judgment) {
        ++already_judged;
        continue;
      }
    }
    DADID_ASSIGN_OR_RETURN(const auto events, or_json_internal(sessions.list_events(session.id),
                                                               fmt::format("list events {}: ", session.id)));
    if (events.empty()) {
      ++empty_sessions;
      continue;
    }
    DADID_TRY(or_json_internal(queue.enqueue(session.id, now), fmt::format("enqueue {}: ", session.id)));
    ++queued;
  }

  const auto considered = static_cast<std::int64_t>(recent.size());
  nlohmann::json body = nlohmann::json::object();
  body["alreadyJudged"] = already_judged;
  body["considered"] = considered;
  body["emptySessions"] = empty_sessions;
  body["limit"] = kSessionWindow;
  body["queued"] = queued;
  body["truncated"] = considered == kSessionWindow;
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::requeue
