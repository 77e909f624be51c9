#include "daemon/http/merge_guard_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/event.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/http/query_form.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::merge_guard {

namespace pj = ::dadid::json;
using protocol::MergeGuardMode;

namespace {

constexpr auto kSetModeBody = pj::record<SetModeBody>("SetModeBody", pj::required("mode", &SetModeBody::mode));

constexpr auto kGuardQueryBody =
    pj::record<GuardQueryBody>("GuardQueryBody", pj::required("workspaceRoot", &GuardQueryBody::workspace_root),
                               pj::required("repo", &GuardQueryBody::repo),
                               pj::required("agent", &GuardQueryBody::agent),
                               pj::optional("sessionId", &GuardQueryBody::session_id),
                               pj::required("commandKind", &GuardQueryBody::command_kind),
                               pj::optional("prNumber", &GuardQueryBody::pr_number))
        .deny_unknown_fields();

constexpr auto kReviewCompleteBody =
    pj::record<ReviewCompleteBody>(
        "ReviewCompleteBody", pj::required("workspaceRoot", &ReviewCompleteBody::workspace_root),
        pj::required("repo", &ReviewCompleteBody::repo), pj::optional("prNumber", &ReviewCompleteBody::pr_number),
        pj::optional("reviewedHead", &ReviewCompleteBody::reviewed_head))
        .deny_unknown_fields();

constexpr auto kBypassBody =
    pj::record<BypassBody>(
        "BypassBody", pj::required("workspaceRoot", &BypassBody::workspace_root),
        pj::required("repo", &BypassBody::repo), pj::required("commandKind", &BypassBody::command_kind),
        pj::optional("prNumber", &BypassBody::pr_number), pj::required("reason", &BypassBody::reason))
        .deny_unknown_fields();

constexpr auto kHeartbeatBody = pj::record<HeartbeatBody>("HeartbeatBody", pj::required("host", &HeartbeatBody::host),
                                                          pj::required("sessionId", &HeartbeatBody::session_id))
                                    .deny_unknown_fields();

// Who the audit rows name: the control-token holder, or the agent's query.
constexpr std::string_view kControlActor = "user:control";
constexpr std::string_view kQueryActor = "agent:query";

Response json_answer(const nlohmann::json& value) { return Response::json(200, pj::write_value(value)); }

nlohmann::json mode_value(MergeGuardMode mode) { return std::string(protocol::merge_guard_mode_token(mode)); }

nlohmann::json pr_value(const std::optional<std::int64_t>& pr) {
  return pr ? nlohmann::json(*pr) : nlohmann::json(nullptr);
}

// The activity objects: sorted keys (generic values), the bypass with its
// reason, the evaluation without its dedupe key.
nlohmann::json evaluation_value(const store::EvaluationRow& r) {
  return {{"commandKind", r.command_kind},
          {"createdAt", r.created_at},
          {"decision", r.decision},
          {"evaluationId", r.evaluation_id},
          {"evidenceBasis", r.evidence_basis},
          {"mode", r.mode},
          {"prNumber", pr_value(r.pr_number)},
          {"repo", r.repo},
          {"workspaceRoot", r.workspace_root}};
}

nlohmann::json bypass_value(const store::BypassRow& r) {
  return {{"bypassId", r.bypass_id},
          {"commandKind", r.command_kind},
          {"createdAt", r.created_at},
          {"prNumber", pr_value(r.pr_number)},
          {"reason", r.reason},
          {"repo", r.repo},
          {"workspaceRoot", r.workspace_root}};
}

nlohmann::json mode_change_value(const store::ModeChangeRow& r) {
  return {{"actor", r.actor},
          {"changeId", r.change_id},
          {"createdAt", r.created_at},
          {"newMode", r.new_mode},
          {"oldMode", r.old_mode}};
}

nlohmann::json heartbeat_value(const store::HeartbeatRow& r) {
  return {{"host", r.host}, {"lastSeen", r.last_seen}, {"sessionId", r.session_id}};
}

template <class Row, class ToValue>
nlohmann::json list_value(const std::vector<Row>& rows, ToValue&& to_value) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(to_value(row));
  return out;
}

ErrorAnswer pipeline_unavailable() { return ApiError::internal("pipeline unavailable"); }

ErrorAnswer too_long(std::string_view field, std::size_t bytes, std::size_t max) {
  return ApiError::bad_request(fmt::format("{} too long: {} bytes (max {})", field, bytes, max));
}

// The explicit review marker: exactly the event a PR-bound scope accepts for
// this number.
protocol::DadidEvent review_marker(const ReviewCompleteBody& body, std::int64_t pr_number, const std::string& now) {
  protocol::DadidEvent event;
  event.id = "evt_review_" + new_hex_id();
  event.kind = protocol::DadidEventKind::kManual;
  event.occurred_at = now;
  event.observed_at = now;
  event.workspace_root = body.workspace_root;
  event.repo = body.repo;
  event.metadata["prNumber"] = protocol::MetadataValue{std::to_string(pr_number)};
  event.metadata["reviewSource"] = protocol::MetadataValue{std::string("explicit_marker")};
  event.metadata["reviewStatus"] = protocol::MetadataValue{std::string("complete")};
  return event;
}

}  // namespace

DADID_JSON_READ_RECORD_IMPL(SetModeBody, kSetModeBody)
DADID_JSON_READ_RECORD_IMPL(GuardQueryBody, kGuardQueryBody)
DADID_JSON_READ_RECORD_IMPL(ReviewCompleteBody, kReviewCompleteBody)
DADID_JSON_READ_RECORD_IMPL(BypassBody, kBypassBody)
DADID_JSON_READ_RECORD_IMPL(HeartbeatBody, kHeartbeatBody)

std::expected<ActivityParams, std::string> read_activity_params(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(auto limit, query_form::find_value(query, "limit"));
  return ActivityParams{std::move(limit)};
}

std::expected<std::int64_t, std::pair<int, std::string>> parse_activity_limit(const std::optional<std::string>& limit) {
  if (!limit || limit->empty()) return kDefaultActivityLimit;
  std::string_view text = *limit;
  // from_chars takes a leading minus but not a plus; after a plus, no
  // second sign ("+-0").
  const bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  if (!whole || value < 0 || (plus && text.front() == '-')) {
    return std::unexpected(std::pair<int, std::string>(400, "limit must be a non-negative integer"));
  }
  return std::clamp<std::int64_t>(value, 1, kMaxActivityLimit);
}

Answer get_merge_guard_mode(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto mode, or_daemon_error(store::MergeGuardStore(state.ledger).get_mode()));
  return json_answer({{"mode", mode_value(mode)}});
}

Answer put_merge_guard_mode(const AppState& state, Request&, SetModeBody& body) {
  if (!state.pipeline) return std::unexpected(pipeline_unavailable());
  const std::string now = time::now_rfc3339_millis();
  DADID_TRY(or_daemon_error(state.pipeline->merge_guard_set_mode_audited(body.mode, kControlActor, now)));
  return json_answer({{"mode", mode_value(body.mode)}});
}

Answer guard_review_before_merge(const AppState& state, Request&, GuardQueryBody& body) {
  if (!state.pipeline) return std::unexpected(pipeline_unavailable());
  const std::string now = time::now_rfc3339_millis();
  DADID_ASSIGN_OR_RETURN(const auto evaluation, or_daemon_error(state.pipeline->merge_guard_evaluate_audited(
                                                    body.workspace_root, body.repo, pj::to_wire(body.command_kind),
                                                    body.pr_number, kQueryActor, now)));
  const bool allowed = evaluation.decision == pipeline::GuardDecision::kAllow;
  return json_answer(
      {{"action", std::string(pipeline::guard_decision_wire(evaluation.decision))},
       {"mode", mode_value(evaluation.mode)},
       {"reason", allowed ? nlohmann::json(nullptr) : nlohmann::json(std::string(pipeline::kMissingReviewReason))}});
}

Answer guard_review_complete(const AppState& state, Request&, ReviewCompleteBody& body) {
  if (body.reviewed_head) {
    return std::unexpected(ApiError::bad_request("reviewedHead: head binding not implemented yet"));
  }
  if (!body.pr_number) {
    return std::unexpected(ApiError::bad_request("prNumber is required: a no-PR marker cannot clear a PR-bound block"));
  }
  if (!state.pipeline) return std::unexpected(pipeline_unavailable());
  const std::string now = time::now_rfc3339_millis();
  // The guidance the marker may raise is not this route's answer.
  DADID_TRY(or_daemon_error(
      state.pipeline->ingest_event_with_options(review_marker(body, *body.pr_number, now), true, false)));
  return json_answer({{"prNumber", *body.pr_number}, {"status", "recorded"}});
}

Answer guard_bypass(const AppState& state, Request&, BypassBody& body) {
  if (body.reason.size() > kMaxBypassReasonBytes) {
    return std::unexpected(too_long("reason", body.reason.size(), kMaxBypassReasonBytes));
  }
  if (!state.pipeline) return std::unexpected(pipeline_unavailable());
  store::BypassRow row{"mgb_" + new_hex_id(),
                       std::move(body.workspace_root),
                       std::move(body.repo),
                       std::string(pj::to_wire(body.command_kind)),
                       body.pr_number,
                       std::move(body.reason),
                       time::now_rfc3339_millis()};
  DADID_TRY(or_daemon_error(state.pipeline->merge_guard_record_bypass_audited(row, kControlActor)));
  return json_answer({{"ok", true}});
}

Answer guard_heartbeat(const AppState& state, Request&, HeartbeatBody& body) {
  if (body.host.size() > kMaxHeartbeatHostBytes) {
    return std::unexpected(too_long("host", body.host.size(), kMaxHeartbeatHostBytes));
  }
  if (body.session_id.size() > kMaxHeartbeatSessionBytes) {
    return std::unexpected(too_long("sessionId", body.session_id.size(), kMaxHeartbeatSessionBytes));
  }
  DADID_TRY(or_daemon_error(
      store::MergeGuardStore(state.ledger).record_heartbeat(body.host, body.session_id, time::now_rfc3339_millis())));
  return json_answer({{"ok", true}});
}

Answer guard_activity(const AppState& state, Request&, const ActivityParams& params) {
  const auto limit = parse_activity_limit(params.limit);
  if (!limit) return std::unexpected(ErrorAnswer::text(limit.error().first, limit.error().second));
  const store::MergeGuardStore guard(state.ledger);
  DADID_ASSIGN_OR_RETURN(const auto mode, or_daemon_error(guard.get_mode()));
  DADID_ASSIGN_OR_RETURN(const auto activity, or_daemon_error(guard.recent_activity(*limit)));
  DADID_ASSIGN_OR_RETURN(const auto heartbeats, or_daemon_error(guard.recent_heartbeats(*limit)));
  return json_answer({{"bypasses", list_value(activity.bypasses, bypass_value)},
                      {"evaluations", list_value(activity.evaluations, evaluation_value)},
                      {"hookHeartbeats", list_value(heartbeats, heartbeat_value)},
                      {"mode", mode_value(mode)},
                      {"modeChanges", list_value(activity.mode_changes, mode_change_value)},
                      {"privilegeSeparated", state.control_token.has_value()},
                      {"weakened", mode != MergeGuardMode::Block}});
}

}  // namespace dadid::daemon::http::merge_guard
