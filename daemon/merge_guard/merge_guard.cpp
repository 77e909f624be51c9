/*
 * Carries out the merge guard's requests, from decoded body to answer record. The mode change, the
 * evaluation and the bypass go through the pipeline's audited calls, and the review marker goes in
 * as an ordinary event; reading the mode, the heartbeat and the activity view use a
 * MergeGuardStore opened on the ledger for that call. Limits the record specs can't express are
 * checked first, so a refused request writes nothing. A store or pipeline failure returns early,
 * so a success answer means the call before it succeeded.
 */
#include "daemon/merge_guard/merge_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/event.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/pipeline/merge_guard.hpp"
#include "daemon/pipeline/pipeline.hpp"

namespace dadid::daemon::merge_guard {

namespace pj = ::dadid::json;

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

// reviewedHead is listed although review_complete refuses it: with unknown fields denied, dropping
// it here would replace that specific message with a general decoding error. prNumber is optional
// for the same reason, as its absence has a message of its own.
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

// The activity view's rows, keys sorted. Not the store's audit form: that
// one keeps field order and leaves a bypass's reason out.
constexpr auto kEvaluationRow = pj::record<store::EvaluationRow>(
    "EvaluationRow", pj::required("commandKind", &store::EvaluationRow::command_kind),
    pj::required("createdAt", &store::EvaluationRow::created_at),
    pj::required("decision", &store::EvaluationRow::decision),
    pj::required("evaluationId", &store::EvaluationRow::evaluation_id),
    pj::required("evidenceBasis", &store::EvaluationRow::evidence_basis),
    pj::required("mode", &store::EvaluationRow::mode),
    pj::optional("prNumber", &store::EvaluationRow::pr_number).write_null(),
    pj::required("repo", &store::EvaluationRow::repo),
    pj::required("workspaceRoot", &store::EvaluationRow::workspace_root));

// The fields stand in key order, not in the order of the struct, which bypass() fills by position.
// write_null keeps "prNumber" in the row as null when the merge has no number, so a reader finds
// the same keys in every row.
constexpr auto kBypassRow = pj::record<store::BypassRow>(
    "BypassRow", pj::required("bypassId", &store::BypassRow::bypass_id),
    pj::required("commandKind", &store::BypassRow::command_kind),
    pj::required("createdAt", &store::BypassRow::created_at),
    pj::optional("prNumber", &store::BypassRow::pr_number).write_null(),
    pj::required("reason", &store::BypassRow::reason), pj::required("repo", &store::BypassRow::repo),
    pj::required("workspaceRoot", &store::BypassRow::workspace_root));

constexpr auto kModeChangeRow = pj::record<store::ModeChangeRow>(
    "ModeChangeRow", pj::required("actor", &store::ModeChangeRow::actor),
    pj::required("changeId", &store::ModeChangeRow::change_id),
    pj::required("createdAt", &store::ModeChangeRow::created_at),
    pj::required("newMode", &store::ModeChangeRow::new_mode),
    pj::required("oldMode", &store::ModeChangeRow::old_mode));

constexpr auto kHeartbeatRow = pj::record<store::HeartbeatRow>(
    "HeartbeatRow", pj::required("host", &store::HeartbeatRow::host),
    pj::required("lastSeen", &store::HeartbeatRow::last_seen),
    pj::required("sessionId", &store::HeartbeatRow::session_id));

// A list of rows, each written with `Spec`.
template <const auto& Spec>
struct RowsAs {
  // Appends to `out` and leaves what is already there. The comma goes before each row but the
  // first, so no rows give "[]" and two give "[a,b]". Spec is a reference parameter, so it has to
  // name an object with static storage, as the specs above do.
  template <class Row>
  static void write(std::string& out, const std::vector<Row>& rows) {
    out.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.push_back(',');
      pj::write_record(out, rows[i], Spec);
    }
    out.push_back(']');
  }
};

constexpr auto kModeAnswer = pj::record<ModeAnswer>("ModeAnswer", pj::required("mode", &ModeAnswer::mode));

constexpr auto kEvaluationAnswer =
    pj::record<EvaluationAnswer>("EvaluationAnswer", pj::required("action", &EvaluationAnswer::action),
                                 pj::required("mode", &EvaluationAnswer::mode),
                                 pj::optional("reason", &EvaluationAnswer::reason).write_null());

constexpr auto kReviewRecorded =
    pj::record<ReviewRecorded>("ReviewRecorded", pj::required("prNumber", &ReviewRecorded::pr_number),
                               pj::required("status", &ReviewRecorded::status));

constexpr auto kOk = pj::record<Ok>("Ok", pj::required("ok", &Ok::ok));

// Each list names its row spec through RowsAs, so the rows take the forms defined above. Without
// the codec on "bypasses", the reason would depend on the store's own form, which leaves it out.
constexpr auto kActivity = pj::record<Activity>(
    "Activity", pj::required("bypasses", &Activity::bypasses).with_codec<RowsAs<kBypassRow>>(),
    pj::required("evaluations", &Activity::evaluations).with_codec<RowsAs<kEvaluationRow>>(),
    pj::required("hookHeartbeats", &Activity::hook_heartbeats).with_codec<RowsAs<kHeartbeatRow>>(),
    pj::required("mode", &Activity::mode),
    pj::required("modeChanges", &Activity::mode_changes).with_codec<RowsAs<kModeChangeRow>>(),
    pj::required("privilegeSeparated", &Activity::privilege_separated),
    pj::required("weakened", &Activity::weakened));

// Who the audit rows name: the control-token holder, or the agent's query.
constexpr std::string_view kControlActor = "user:control";
constexpr std::string_view kQueryActor = "agent:query";

// Sizes are bytes, not characters, so text outside ASCII reaches a limit sooner. A reason of 300
// bytes gives "reason too long: 300 bytes (max 256)".
DaemonError too_long(std::string_view field, std::size_t bytes, std::size_t max) {
  return DaemonError::invalid_input(fmt::format("{} too long: {} bytes (max {})", field, bytes, max));
}

// The number is a separate argument because it is optional in the body and the caller has already
// checked it. Both timestamps take the same `now`, so the event counts as observed when it
// occurred. The number is stored as text, 42 as "42", and whatever matches on this metadata must
// compare it in that form.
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

// These stand outside the unnamed namespace because they define the readers and writers that the
// header declares for other files. The specs they use can stay private to this one.
DADID_JSON_READ_RECORD_IMPL(SetModeBody, kSetModeBody)
DADID_JSON_READ_RECORD_IMPL(GuardQueryBody, kGuardQueryBody)
DADID_JSON_READ_RECORD_IMPL(ReviewCompleteBody, kReviewCompleteBody)
DADID_JSON_READ_RECORD_IMPL(BypassBody, kBypassBody)
DADID_JSON_READ_RECORD_IMPL(HeartbeatBody, kHeartbeatBody)
DADID_JSON_WRITE_RECORD_IMPL(ModeAnswer, kModeAnswer)
DADID_JSON_WRITE_RECORD_IMPL(EvaluationAnswer, kEvaluationAnswer)
DADID_JSON_WRITE_RECORD_IMPL(ReviewRecorded, kReviewRecorded)
DADID_JSON_WRITE_RECORD_IMPL(Ok, kOk)
DADID_JSON_WRITE_RECORD_IMPL(Activity, kActivity)

Result<std::int64_t> parse_activity_limit(const std::optional<std::string>& limit) {
  if (!limit || limit->empty()) return kDefaultActivityLimit;
  std::string_view text = *limit;
  // from_chars takes a leading minus but not a plus; after a plus, no
  // second sign ("+-0").
  const bool plus = text.front() == '+';
  if (plus) text.remove_prefix(1);
  // A parse counts only if it used up the whole text. "12x" stops early, " 5" and a lone "+" yield
  // no number, and a value beyond 64 bits sets `ec`; all of these are refused.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  // "+-5" already fails as negative, but "+-0" parses to 0 and needs the sign check. That check
  // reads front() only after `whole` has shown the text isn't empty, so the order of the
  // conditions matters. A plain "-0" is accepted as 0.
  if (!whole || value < 0 || (plus && text.front() == '-')) {
    return fail(DaemonError::invalid_input("limit must be a non-negative integer"));
  }
  // Out-of-range numbers are adjusted, not refused: 0 becomes 1 and 900 becomes 500.
  return std::clamp<std::int64_t>(value, 1, kMaxActivityLimit);
}

Result<ModeAnswer> get_mode(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto mode, store::MergeGuardStore(deps.ledger).get_mode());
  return ModeAnswer{mode};
}

Result<ModeAnswer> set_mode(const AuditedDeps& deps, const Request&, SetModeBody& body) {
  DADID_TRY(deps.pipeline.merge_guard_set_mode_audited(body.mode, kControlActor, deps.clock()));
  // Echoes the requested mode without reading it back, which holds because a failed write has
  // already returned.
  return ModeAnswer{body.mode};
}

Result<EvaluationAnswer> review_before_merge(const AuditedDeps& deps, const Request&, GuardQueryBody& body) {
  DADID_ASSIGN_OR_RETURN(const auto evaluation,
                         deps.pipeline.merge_guard_evaluate_audited(body.workspace_root, body.repo,
                                                                    pj::to_wire(body.command_kind), body.pr_number,
                                                                    kQueryActor, deps.clock()));
  // Anything but an allow carries the reason, so a warning explains itself just as a block does.
  // The mode is the one the evaluation reports, not a second read, which keeps it paired with the
  // decision.
  const bool allowed = evaluation.decision == pipeline::GuardDecision::kAllow;
  return EvaluationAnswer{std::string(pipeline::guard_decision_wire(evaluation.decision)), evaluation.mode,
                          allowed ? std::nullopt : std::optional<std::string>(pipeline::kMissingReviewReason)};
}

Result<ReviewRecorded> review_complete(const AuditedDeps& deps, const Request&, ReviewCompleteBody& body) {
  // Any head, even an empty string, is refused before the number is looked at. Accepting it
  // without using it would let the caller believe the review was tied to that commit.
  if (body.reviewed_head) return fail(DaemonError::invalid_input("reviewedHead: head binding not implemented yet"));
  if (!body.pr_number) {
    return fail(DaemonError::invalid_input("prNumber is required: a no-PR marker cannot clear a PR-bound block"));
  }
  // The guidance the marker may raise is not this answer.
  DADID_TRY(deps.pipeline.ingest_event_with_options(review_marker(body, *body.pr_number, deps.clock()), true, false));
  // The status isn't given here and keeps its default, "recorded".
  return ReviewRecorded{*body.pr_number};
}

Result<Ok> bypass(const AuditedDeps& deps, const Request&, BypassBody& body) {
  // A reason of exactly 256 bytes passes; a longer one is refused, not cut. The check must come
  // before the row is built, since that moves the reason out of the body.
  if (body.reason.size() > kMaxBypassReasonBytes) {
    return fail(too_long("reason", body.reason.size(), kMaxBypassReasonBytes));
  }
  // Filled by position, so the order must follow BypassRow: several neighbours are strings, and a
  // swap would still compile. The strings are moved out, so the body must not be read afterwards.
  // Each call makes a new id, so a repeated request hands over a separate row.
  store::BypassRow row{"mgb_" + new_hex_id(),
                       std::move(body.workspace_root),
                       std::move(body.repo),
                       std::string(pj::to_wire(body.command_kind)),
                       body.pr_number,
                       std::move(body.reason),
                       deps.clock()};
  DADID_TRY(deps.pipeline.merge_guard_record_bypass_audited(row, kControlActor));
  return Ok{};
}

Result<Ok> heartbeat(const Deps& deps, const Request&, HeartbeatBody& body) {
  // The host is checked first, so when both fields are too long only the host is reported.
  if (body.host.size() > kMaxHeartbeatHostBytes) {
    return fail(too_long("host", body.host.size(), kMaxHeartbeatHostBytes));
  }
  if (body.session_id.size() > kMaxHeartbeatSessionBytes) {
    return fail(too_long("sessionId", body.session_id.size(), kMaxHeartbeatSessionBytes));
  }
  DADID_TRY(store::MergeGuardStore(deps.ledger).record_heartbeat(body.host, body.session_id, deps.clock()));
  return Ok{};
}

Result<Activity> activity(const Deps& deps, const Request&, const ActivityParams& params) {
  // Parsed before the store is touched, so a bad limit costs no reads. The same limit goes to both
  // the activity and the heartbeat query.
  DADID_ASSIGN_OR_RETURN(const auto limit, parse_activity_limit(params.limit));
  const store::MergeGuardStore guard(deps.ledger);
  DADID_ASSIGN_OR_RETURN(const auto mode, guard.get_mode());
  DADID_ASSIGN_OR_RETURN(auto recent, guard.recent_activity(limit));
  DADID_ASSIGN_OR_RETURN(auto heartbeats, guard.recent_heartbeats(limit));
  // Filled by position in the order of the struct. The last two values are both bool, so swapping
  // them would compile and exchange "privilegeSeparated" with "weakened".
  return Activity{std::move(recent.bypasses),
                  std::move(recent.evaluations),
                  std::move(heartbeats),
                  mode,
                  std::move(recent.mode_changes),
                  deps.privilege_separated,
                  mode != MergeGuardMode::Block};
}

}  // namespace dadid::daemon::merge_guard
