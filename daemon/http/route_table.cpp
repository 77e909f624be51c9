#include "daemon/http/route_table.hpp"

#include "daemon/http/artifact_intake.hpp"
#include "daemon/http/backfill.hpp"
#include "daemon/http/capture.hpp"
#include "daemon/http/capture_health.hpp"
#include "daemon/http/discover.hpp"
#include "daemon/http/event_intake.hpp"
#include "daemon/http/handlers.hpp"
#include "daemon/http/recent_prompts.hpp"
#include "daemon/http/reextract.hpp"
#include "daemon/http/session_admin.hpp"
#include "daemon/http/session_correlation.hpp"
#include "daemon/http/session_import.hpp"
#include "daemon/http/session_intake.hpp"
#include "daemon/http/session_transcript.hpp"
#include "daemon/http/stream.hpp"

namespace dadid::daemon::http {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

namespace handlers {

Response not_available(const AppState&, Request& req) {
  // HEAD runs the GET route and gets the head of its answer.
  const std::string method = req.is_head() ? "GET" : req.method;
  return Response::text(501, method + " " + req.path + " is not available yet");
}

}  // namespace handlers

namespace {

// clang-format off
constexpr std::array<RouteSpec, kRouteCount> kRoutes{{
    {Method::Get, "/status", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::status, "handlers", "handlers::status"},  // 1
    {Method::Get, "/stream", Group::Bearer, std::nullopt, {.query = false, .body = BodyInput::None}, &stream::stream_events, "stream", "stream::stream_events"},  // 2
    {Method::Get, "/capture/recent-prompts", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None, .query_check = &recent_prompts::check_query}, &recent_prompts::recent_prompts, "recent_prompts", "recent_prompts::recent_prompts"},  // 3
    {Method::Post, "/shutdown", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::shutdown, "handlers", "handlers::shutdown"},  // 4
    {Method::Get, "/guidance/recent", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::list_recent_guidance"},  // 5
    {Method::Get, "/guidance/:event_id", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::list_guidance_for_event"},  // 6
    {Method::Post, "/feedback", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::record_feedback"},  // 7
    {Method::Get, "/sessions", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::list_sessions, "handlers", "handlers::list_sessions"},  // 8
    {Method::Delete, "/sessions/:session_id", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::delete_session, "handlers", "handlers::delete_session"},  // 9
    {Method::Get, "/sessions/:session_id/transcript", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &session_transcript::get_session_transcript, "session_transcript", "session_transcript::get_session_transcript"},  // 10
    {Method::Get, "/session-correlation", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None, .query_check = &session_correlation::check_query}, &session_correlation::session_correlation, "session_correlation", "session_correlation::session_correlation"},  // 11
    {Method::Get, "/sessions/:session_id/turn-scores", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "turn_scores", "turn_scores::get_turn_scores"},  // 12
    {Method::Delete, "/memories/:memory_id", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::delete_memory"},  // 13
    {Method::Post, "/memories/:memory_id/share", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::share_memory"},  // 14
    {Method::Post, "/whisper/observe", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::observe_whisper"},  // 15
    {Method::Get, "/recap", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::list_recaps"},  // 16
    {Method::Get, "/drafts", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::list_drafts"},  // 17
    {Method::Get, "/model/key", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "model_key", "model_key::get_model_key"},  // 18
    {Method::Get, "/decisions", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "decisions", "decisions::list_decisions"},  // 19
    {Method::Get, "/decisions/timeline", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "decisions", "decisions::timeline_decisions"},  // 20
    {Method::Get, "/decisions/drafts", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "decision_drafts", "decision_drafts::list_drafts"},  // 21
    {Method::Get, "/decisions/drafts/metrics", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "decision_drafts", "decision_drafts::draft_metrics"},  // 22
    {Method::Post, "/decisions/drafts/:id/keep", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::OptionalJson}, &handlers::not_available, "decision_drafts", "decision_drafts::keep_draft"},  // 23
    {Method::Post, "/decisions/drafts/:id/discard", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "decision_drafts", "decision_drafts::discard_draft"},  // 24
    {Method::Get, "/decisions/session-start", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "decision_drafts", "decision_drafts::session_start_context"},  // 25
    {Method::Post, "/decisions/:id/merge", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "decisions", "decisions::merge_decision"},  // 26
    {Method::Post, "/decisions/:id/supersede", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "decisions", "decisions::supersede_decision"},  // 27
    {Method::Get, "/standing", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "standing", "standing::get_standing"},  // 28
    {Method::Get, "/sessions/:session_id/steering", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "steering_route", "steering_route::get_session_steering"},  // 29
    {Method::Get, "/steering/today", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "steering_route", "steering_route::get_steering_today"},  // 30
    {Method::Get, "/helm/days", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "helm_day_route", "helm_day_route::get_helm_days"},  // 31
    {Method::Get, "/helm/calibration", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "helm_calibration_route", "helm_calibration_route::get_calibration"},  // 32
    {Method::Get, "/calibration/prompts", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "prompt_calibration_route", "prompt_calibration_route::get_corrections"},  // 33
    {Method::Get, "/learning/prompts", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "prompt_learning_route", "prompt_learning_route::get_learned"},  // 34
    {Method::Get, "/authorship/trend", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "authorship_trend_route", "authorship_trend_route::get_authorship_trend"},  // 35
    {Method::Get, "/authorship/hosts", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "prompt_hosts_route", "prompt_hosts_route::get_prompt_hosts"},  // 36
    {Method::Get, "/reveal/consent", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "reveal_route", "reveal_route::get_consent"},  // 37
    {Method::Post, "/reveal/consent", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "reveal_route", "reveal_route::grant_consent"},  // 38
    {Method::Get, "/reveal/analysis", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "reveal_route", "reveal_route::get_analysis"},  // 39
    {Method::Delete, "/reveal/analysis", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "reveal_route", "reveal_route::delete_analysis"},  // 40
    {Method::Get, "/helm/project-scores", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "helm_project_scores_route", "helm_project_scores_route::get_project_scores"},  // 41
    {Method::Get, "/patterns/repeated", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "patterns_route", "patterns_route::get_repeated_patterns"},  // 42
    {Method::Get, "/patterns/codified", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "patterns_route", "patterns_route::get_codified_rules"},  // 43
    {Method::Get, "/standup", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "standup", "standup::get_standup"},  // 44
    {Method::Get, "/deliberation-score", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "deliberation", "deliberation::get_deliberation_score"},  // 45
    {Method::Get, "/sessions/:session_id/helm", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "helm", "helm::get_helm_judgment"},  // 46
    {Method::Get, "/scoring/queue", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "scoring_queue", "scoring_queue::get_scoring_queue"},  // 47
    {Method::Get, "/stats/daily", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "stats", "stats::get_daily_stats"},  // 48
    {Method::Get, "/digest/daily", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "digest", "digest::get_daily_digest"},  // 49
    {Method::Get, "/digest/daily/shareable", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "digest", "digest::get_shareable_digest"},  // 50
    {Method::Get, "/settings/score-visibility", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "score_visibility_route", "score_visibility_route::get_visibility"},  // 51
    {Method::Get, "/settings/nudge", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "nudge_settings_route", "nudge_settings_route::get_nudge_enabled"},  // 52
    {Method::Get, "/nudge/events", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "nudge_events_route", "nudge_events_route::get_nudge_events"},  // 53
    {Method::Post, "/pause/evaluate", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "pause_route", "pause_route::evaluate_pause"},  // 54
    {Method::Get, "/pause/experiment", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "pause_experiment_route", "pause_experiment_route::get_pause_experiment"},  // 55
    {Method::Get, "/settings/pause-trial", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "pause_route", "pause_route::get_pause_trial_consent"},  // 56
    {Method::Get, "/settings/decision-gate", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "decision_gate_route", "decision_gate_route::get_gate_mode"},  // 57
    {Method::Post, "/decision-gate/evaluate", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "decision_gate_route", "decision_gate_route::evaluate"},  // 58
    {Method::Post, "/decision-gate/argue", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "decision_gate_route", "decision_gate_route::post_argue"},  // 59
    {Method::Get, "/decision-gate/status", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "decision_gate_route", "decision_gate_route::get_gate_status"},  // 60
    {Method::Post, "/ask", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::ask"},  // 61
    {Method::Post, "/drafts/:draft_id/accept", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::accept_draft"},  // 62
    {Method::Post, "/drafts/:draft_id/reject", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::reject_draft"},  // 63
    {Method::Get, "/dogfood/next-action", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "dogfood", "dogfood::dogfood_next_action"},  // 64
    {Method::Get, "/surface/envelopes", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "surface", "surface::surface_envelopes"},  // 65
    {Method::Get, "/settings/merge-guard", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::get_merge_guard_mode"},  // 66
    {Method::Post, "/guard/review-before-merge", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::guard_review_before_merge"},  // 67
    {Method::Get, "/guard/activity", Group::Bearer, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "handlers", "handlers::guard_activity"},  // 68
    {Method::Post, "/guard/heartbeat", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::guard_heartbeat"},  // 69
    {Method::Get, "/capture/discover", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &discover::capture_discover, "discover", "discover::capture_discover"},  // 70
    {Method::Post, "/capture/backfill", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::Json, .body_check = &backfill::check_body}, &backfill::capture_backfill, "backfill", "backfill::capture_backfill"},  // 71
    {Method::Get, "/capture/backfill/status", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &backfill::capture_backfill_status, "backfill", "backfill::capture_backfill_status"},  // 72
    {Method::Get, "/capture/reextract/status", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &reextract::capture_reextract_status, "reextract", "reextract::capture_reextract_status"},  // 73
    {Method::Get, "/capture/health", Group::Bearer, kDefaultLimit, {.query = false, .body = BodyInput::None}, &capture_health::capture_health, "capture_health", "capture_health::capture_health"},  // 74
    {Method::Put, "/settings/merge-guard", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::put_merge_guard_mode"},  // 75
    {Method::Put, "/model/key", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "model_key", "model_key::put_model_key"},  // 76
    {Method::Delete, "/model/key", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "model_key", "model_key::delete_model_key"},  // 77
    {Method::Post, "/model/key/test", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "model_key", "model_key::test_model_key"},  // 78
    {Method::Put, "/model/local-runtime", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "model_key", "model_key::put_local_runtime"},  // 79
    {Method::Delete, "/model/local-runtime", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "model_key", "model_key::delete_local_runtime"},  // 80
    {Method::Put, "/settings/score-visibility", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "score_visibility_route", "score_visibility_route::put_visibility"},  // 81
    {Method::Put, "/settings/nudge", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "nudge_settings_route", "nudge_settings_route::put_nudge_enabled"},  // 82
    {Method::Put, "/settings/pause-trial", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "pause_route", "pause_route::put_pause_trial_consent"},  // 83
    {Method::Put, "/helm/day-label", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "helm_day_label_route", "helm_day_label_route::put_day_label"},  // 84
    {Method::Put, "/settings/decision-gate", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "decision_gate_route", "decision_gate_route::put_gate_mode"},  // 85
    {Method::Post, "/nudge/shown", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::nudge_shown"},  // 86
    {Method::Post, "/sessions/:session_id/turn-scores", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "turn_scores", "turn_scores::post_turn_scores"},  // 87
    {Method::Post, "/sessions/:session_id/evaluate", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::not_available, "evaluate", "evaluate::post_evaluate"},  // 88
    {Method::Post, "/scoring/requeue", Group::Control, kDefaultLimit, {.query = true, .body = BodyInput::None}, &handlers::not_available, "requeue", "requeue::post_requeue"},  // 89
    {Method::Post, "/patterns/codify", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "patterns_route", "patterns_route::post_codify_pattern"},  // 90
    {Method::Post, "/patterns/dismiss", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "patterns_route", "patterns_route::post_dismiss_pattern"},  // 91
    {Method::Post, "/patterns/uncodify", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "patterns_route", "patterns_route::post_uncodify_pattern"},  // 92
    {Method::Post, "/capture/reextract", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &reextract::capture_reextract, "reextract", "reextract::capture_reextract"},  // 93
    {Method::Post, "/guard/review-complete", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::guard_review_complete"},  // 94
    {Method::Post, "/guard/bypass", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "handlers", "handlers::guard_bypass"},  // 95
    {Method::Post, "/calibration/prompt", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "prompt_calibration_route", "prompt_calibration_route::post_correction"},  // 96
    {Method::Post, "/learning/prompt/dismiss", Group::Control, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &handlers::not_available, "prompt_learning_route", "prompt_learning_route::post_dismiss"},  // 97
    {Method::Post, "/events", Group::Ingest, kDefaultLimit, {.query = true, .body = BodyInput::Json, .query_check = &handlers::check_event_ingest_query, .body_check = &handlers::check_dadid_event_body}, &handlers::ingest_event, "handlers", "handlers::ingest_event"},  // 98
    {Method::Post, "/sessions", Group::Ingest, kDefaultLimit, {.query = false, .body = BodyInput::Json, .body_check = &handlers::check_agent_session_body}, &handlers::ingest_session, "handlers", "handlers::ingest_session"},  // 99
    {Method::Post, "/sessions/:session_id/events", Group::Ingest, kDefaultLimit, {.query = false, .body = BodyInput::Json, .body_check = &handlers::check_agent_session_event_body}, &handlers::ingest_session_event, "handlers", "handlers::ingest_session_event", &handlers::ingest_session_event_now},  // 100
    {Method::Post, "/import/session", Group::Ingest, kDefaultLimit, {.query = false, .body = BodyInput::Json, .body_check = &handlers::check_import_session_body}, &handlers::import_session, "handlers", "handlers::import_session"},  // 101
    {Method::Post, "/sessions/:session_id/artifacts", Group::Ingest, kArtifactLimit, {.query = true, .body = BodyInput::Raw, .query_check = &handlers::check_artifact_query}, &handlers::ingest_artifact, "handlers", "handlers::ingest_artifact"},  // 102
    {Method::Post, "/capture/session-end", Group::Ingest, kDefaultLimit, {.query = false, .body = BodyInput::Json}, &capture::capture_session_end, "capture", "capture::capture_session_end"},  // 103
    {Method::Get, "/health", Group::Open, kDefaultLimit, {.query = false, .body = BodyInput::None}, &handlers::health, "handlers", "handlers::health"},  // 104
}};
// clang-format on

}  // namespace

const std::array<RouteSpec, kRouteCount>& route_table() { return kRoutes; }

}  // namespace dadid::daemon::http
