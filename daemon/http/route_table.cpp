/*
 * Lists the daemon's HTTP endpoints as compile-time rows, so an endpoint is added or changed by
 * editing data, not dispatch code. A row ties a method and path to an authentication group, a body
 * limit and a handler assembled from function pointers. The router walks the rows once when it is
 * built, indexes them by path, and later binds the chosen row's handler to the request at hand.
 * Rows for one path may stand far apart, as GET and POST on /sessions do, and are joined by their
 * identical pattern. Their relative order still counts, since it sets the order of methods in the
 * Allow header.
 */
#include "daemon/http/route_table.hpp"

#include "daemon/http/artifact_intake.hpp"
#include "daemon/http/authorship_trend_route.hpp"
#include "daemon/http/ask_recap.hpp"
#include "daemon/http/decision_drafts.hpp"
#include "daemon/http/decision_gate_route.hpp"
#include "daemon/http/decisions.hpp"
#include "daemon/http/digest.hpp"
#include "daemon/http/dogfood.hpp"
#include "daemon/http/event_intake.hpp"
#include "daemon/http/guidance.hpp"
#include "daemon/http/helm_routes.hpp"
#include "daemon/http/kept_routes.hpp"
#include "daemon/http/merge_guard_routes.hpp"
#include "daemon/http/nudge_events_route.hpp"
#include "daemon/http/route_binding.hpp"
#include "daemon/http/recent_prompts.hpp"
#include "daemon/http/requeue.hpp"
#include "daemon/http/session_correlation.hpp"
#include "daemon/http/standup.hpp"
#include "daemon/http/stream.hpp"
#include "daemon/backfill/backfill.hpp"
#include "daemon/backfill/discover.hpp"
#include "daemon/authorship/hosts.hpp"
#include "daemon/capture_health/capture_health.hpp"
#include "daemon/decisions/deliberation.hpp"
#include "daemon/draft_review/draft_list.hpp"
#include "daemon/draft_review/review.hpp"
#include "daemon/deletion/memory_deletion.hpp"
#include "daemon/deletion/session_admin.hpp"
#include "daemon/extract/reextract.hpp"
#include "daemon/intake/artifact_intake.hpp"
#include "daemon/intake/event_delivery.hpp"
#include "daemon/intake/intake.hpp"
#include "daemon/learned_prompts/learned_prompts.hpp"
#include "daemon/memory/ask_recap.hpp"
#include "daemon/model/model_key.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/pipeline/event_intake.hpp"
#include "daemon/pipeline/feedback.hpp"
#include "daemon/scoring/scoring_queue.hpp"
#include "daemon/scoring/turn_scores.hpp"
#include "daemon/steering/harness_rules.hpp"
#include "daemon/reveal/reveal.hpp"
#include "daemon/steering/helm.hpp"
#include "daemon/steering/helm_days_read.hpp"
#include "daemon/steering/nudge_events.hpp"
#include "daemon/steering/prompt_calibration.hpp"
#include "daemon/steering/standing.hpp"
#include "daemon/settings/nudge_settings.hpp"
#include "daemon/settings/score_visibility_setting.hpp"
#include "daemon/sharing/share.hpp"
#include "daemon/status/service.hpp"
#include "daemon/whisper/observe.hpp"

namespace dadid::daemon::http {

namespace {

// clang-format off
constexpr std::array<RouteSpec, kRouteCount> kRoutes{{
    {Method::Get, "/status", Group::Bearer, kDefaultLimit, feature<&status::report, ErrorForm::kApiText>()},  // 1
    {Method::Get, "/stream", Group::Bearer, std::nullopt, plain<&stream::stream_events>()},  // 2
    {Method::Get, "/capture/recent-prompts", Group::Bearer, kDefaultLimit, feature_query<&recent_prompts_route::read_query, &recent_prompts::recent, ErrorForm::kPlainText>()},  // 3
    {Method::Post, "/shutdown", Group::Bearer, kDefaultLimit, feature<&status::shutdown, ErrorForm::kApiText>()},  // 4
    {Method::Get, "/guidance/recent", Group::Bearer, kDefaultLimit, kept_feature_query<&handlers::read_recent_params, &::dadid::daemon::guidance::recent, ErrorForm::kBareRefusal, &kept_routes::guidance_recent_key>(), Load::History},  // 5
    {Method::Get, "/guidance/:event_id", Group::Bearer, kDefaultLimit, feature<&::dadid::daemon::guidance::for_event, ErrorForm::kApiText>()},  // 6
    {Method::Post, "/feedback", Group::Bearer, kDefaultLimit, feature_body<&pipeline::record_feedback, ErrorForm::kBodyFieldText>()},  // 7
    {Method::Get, "/sessions", Group::Bearer, kDefaultLimit, feature<&deletion::list_sessions, ErrorForm::kSessionListText>()},  // 8
    {Method::Delete, "/sessions/:session_id", Group::Bearer, kDefaultLimit, feature<&deletion::delete_session, ErrorForm::kConvertedText>()},  // 9
    {Method::Get, "/sessions/:session_id/transcript", Group::Bearer, kDefaultLimit, kept_feature<&turns::transcript, ErrorForm::kNotFoundText, &kept_routes::transcript_key>(), Load::History},  // 10
    {Method::Get, "/session-correlation", Group::Bearer, kDefaultLimit, feature_query<&session_correlation_route::read_query, &session_correlation::correlate, ErrorForm::kPlainText>()},  // 11
    {Method::Get, "/sessions/:session_id/turn-scores", Group::Bearer, kDefaultLimit, feature<&turn_scores::stored, ErrorForm::kScoringText>()},  // 12
    {Method::Delete, "/memories/:memory_id", Group::Bearer, kDefaultLimit, feature<&deletion::remove_memory, ErrorForm::kInternalText>()},  // 13
    {Method::Post, "/memories/:memory_id/share", Group::Bearer, kDefaultLimit, feature<&sharing::share, ErrorForm::kInternalText>()},  // 14
    {Method::Post, "/whisper/observe", Group::Bearer, kDefaultLimit, feature_body<&whisper::observe, ErrorForm::kInternalPayload>()},  // 15
    {Method::Get, "/recap", Group::Bearer, kDefaultLimit, feature_query<&handlers::read_recap_params, &memory::list_recaps, ErrorForm::kBarePayload>()},  // 16
    {Method::Get, "/drafts", Group::Bearer, kDefaultLimit, kept_feature<&draft_review::list_unreviewed, ErrorForm::kInternalPayload, &kept_routes::drafts_key>(), Load::History},  // 17
    {Method::Get, "/model/key", Group::Bearer, kDefaultLimit, feature<&model_key::get_key, ErrorForm::kModelText>()},  // 18
    {Method::Get, "/decisions", Group::Bearer, kDefaultLimit, kept_feature_query<&decisions::read_list_params, &::dadid::daemon::decisions::list_decisions, ErrorForm::kDecisionText, &decisions::list_key>(), Load::History},  // 19
    {Method::Get, "/decisions/timeline", Group::Bearer, kDefaultLimit, kept_feature<&::dadid::daemon::decisions::decision_timeline, ErrorForm::kDecisionText, &decisions::timeline_key>(), Load::History},  // 20
    {Method::Get, "/decisions/drafts", Group::Bearer, kDefaultLimit, feature_query<&decision_drafts_route::read_list_params, &decision_drafts::list_pending, ErrorForm::kRefusalText>()},  // 21
    {Method::Get, "/decisions/drafts/metrics", Group::Bearer, kDefaultLimit, feature<&decision_drafts::metrics, ErrorForm::kRefusalText>()},  // 22
    {Method::Post, "/decisions/drafts/:id/keep", Group::Bearer, kDefaultLimit, feature_optional_body<&decision_drafts::keep, ErrorForm::kRefusalText>()},  // 23
    {Method::Post, "/decisions/drafts/:id/discard", Group::Bearer, kDefaultLimit, feature<&decision_drafts::discard, ErrorForm::kRefusalText>()},  // 24
    {Method::Get, "/decisions/session-start", Group::Bearer, kDefaultLimit, feature_query<&decision_drafts_route::read_session_start_params, &decision_drafts::session_start, ErrorForm::kRefusalText>()},  // 25
    {Method::Post, "/decisions/:id/merge", Group::Bearer, kDefaultLimit, feature<&::dadid::daemon::decisions::merge, ErrorForm::kDecisionText>()},  // 26
    {Method::Post, "/decisions/:id/supersede", Group::Bearer, kDefaultLimit, feature_body<&::dadid::daemon::decisions::supersede, ErrorForm::kDecisionText>()},  // 27
    {Method::Get, "/standing", Group::Bearer, kDefaultLimit, kept_feature<&standing::standing, ErrorForm::kPlainText, &kept_routes::standing_key>(), Load::History},  // 28
    {Method::Get, "/sessions/:session_id/steering", Group::Bearer, kDefaultLimit, kept_feature<&steering::session_steering, ErrorForm::kJsonText, &kept_routes::session_steering_key>(), Load::History},  // 29
    {Method::Get, "/steering/today", Group::Bearer, kDefaultLimit, kept_feature<&steering::steering_today, ErrorForm::kJsonText, &kept_routes::steering_today_key>(), Load::History},  // 30
    {Method::Get, "/helm/days", Group::Bearer, kDefaultLimit, kept_feature_query<&helm_routes::read_days_query, &helm::days_asked, ErrorForm::kJsonText, &helm_routes::days_key>(), Load::History},  // 31
    {Method::Get, "/helm/calibration", Group::Bearer, kDefaultLimit, kept_feature<&helm::calibration, ErrorForm::kJsonText, &helm_routes::calibration_key>(), Load::History},  // 32
    {Method::Get, "/calibration/prompts", Group::Bearer, kDefaultLimit, feature<&prompt_calibration::list, ErrorForm::kRefusalText>()},  // 33
    {Method::Get, "/learning/prompts", Group::Bearer, kDefaultLimit, feature<&learned_prompts::learned_register, ErrorForm::kRefusalText>()},  // 34
    {Method::Get, "/authorship/trend", Group::Bearer, kDefaultLimit, kept_feature_query<&authorship_trend_route::read_query, &authorship::trend, ErrorForm::kJsonText, &kept_routes::authorship_trend_key>(), Load::History},  // 35
    {Method::Get, "/authorship/hosts", Group::Bearer, kDefaultLimit, kept_feature<&authorship::hosts, ErrorForm::kJsonText, &kept_routes::authorship_hosts_key>(), Load::History},  // 36
    {Method::Get, "/reveal/consent", Group::Bearer, kDefaultLimit, feature<&reveal::get_consent, ErrorForm::kRevealText>()},  // 37
    {Method::Post, "/reveal/consent", Group::Bearer, kDefaultLimit, feature<&reveal::grant_consent, ErrorForm::kRevealText>()},  // 38
    {Method::Get, "/reveal/analysis", Group::Bearer, kDefaultLimit, feature<&reveal::get_analysis, ErrorForm::kRevealText>(), Load::History},  // 39
    {Method::Delete, "/reveal/analysis", Group::Bearer, kDefaultLimit, feature<&reveal::delete_analysis, ErrorForm::kRevealText>()},  // 40
    {Method::Get, "/helm/project-scores", Group::Bearer, kDefaultLimit, kept_feature<&helm::project_scores, ErrorForm::kJsonText, &kept_routes::project_scores_key>(), Load::History},  // 41
    {Method::Get, "/patterns/repeated", Group::Bearer, kDefaultLimit, kept_feature<&harness_rules::repeated, ErrorForm::kJsonText, &kept_routes::repeated_patterns_key>(), Load::History},  // 42
    {Method::Get, "/patterns/codified", Group::Bearer, kDefaultLimit, feature<&harness_rules::codified, ErrorForm::kJsonText>()},  // 43
    {Method::Get, "/standup", Group::Bearer, kDefaultLimit, kept_feature<&::dadid::daemon::decisions::standup, ErrorForm::kNotFoundText, &kept_routes::standup_key>(), Load::History},  // 44
    {Method::Get, "/deliberation-score", Group::Bearer, kDefaultLimit, kept_feature<&::dadid::daemon::decisions::deliberation_score, ErrorForm::kPlainText, &kept_routes::deliberation_key>(), Load::History},  // 45
    {Method::Get, "/sessions/:session_id/helm", Group::Bearer, kDefaultLimit, feature<&helm::judgment, ErrorForm::kJsonText>()},  // 46
    {Method::Get, "/scoring/queue", Group::Bearer, kDefaultLimit, kept_feature<&scoring_queue::report, ErrorForm::kPlainText, &kept_routes::scoring_queue_key>(), Load::History},  // 47
    {Method::Get, "/stats/daily", Group::Bearer, kDefaultLimit, kept_feature<&::dadid::daemon::stats::daily, ErrorForm::kJsonText, &kept_routes::stats_daily_key>()},  // 48
    {Method::Get, "/digest/daily", Group::Bearer, kDefaultLimit, kept_feature_query<&digest_route::read_query, &digest::daily, ErrorForm::kJsonText, &kept_routes::digest_daily_key>(), Load::History},  // 49
    {Method::Get, "/digest/daily/shareable", Group::Bearer, kDefaultLimit, kept_feature_query<&digest_route::read_query, &digest::shareable, ErrorForm::kJsonText, &kept_routes::digest_shareable_key>(), Load::History},  // 50
    {Method::Get, "/settings/score-visibility", Group::Bearer, kDefaultLimit, feature<&score_visibility::get_setting, ErrorForm::kJsonText>()},  // 51
    {Method::Get, "/settings/nudge", Group::Bearer, kDefaultLimit, feature<&nudge_settings::get_enabled, ErrorForm::kJsonText>()},  // 52
    {Method::Get, "/nudge/events", Group::Bearer, kDefaultLimit, feature_query<&nudge_events_route::read_query, &nudge_events::recent, ErrorForm::kPlainText>()},  // 53
    {Method::Post, "/pause/evaluate", Group::Bearer, kDefaultLimit, feature_body<&pause::evaluate, ErrorForm::kPauseText>()},  // 54
    {Method::Get, "/pause/experiment", Group::Bearer, kDefaultLimit, kept_feature<&pause::experiment_report, ErrorForm::kPauseExperimentText, &kept_routes::pause_experiment_key>()},  // 55
    {Method::Get, "/settings/pause-trial", Group::Bearer, kDefaultLimit, feature<&pause::get_consent, ErrorForm::kPauseText>()},  // 56
    {Method::Get, "/settings/decision-gate", Group::Bearer, kDefaultLimit, feature<&decision_gate::get_mode, ErrorForm::kJsonText>()},  // 57
    {Method::Post, "/decision-gate/evaluate", Group::Bearer, kDefaultLimit, feature_body<&decision_gate::evaluate, ErrorForm::kJsonText>()},  // 58
    {Method::Post, "/decision-gate/argue", Group::Bearer, kDefaultLimit, feature_body<&decision_gate::argue, ErrorForm::kJsonText>()},  // 59
    {Method::Get, "/decision-gate/status", Group::Bearer, kDefaultLimit, feature_query<&decision_gate_route::read_status_params, &decision_gate::status, ErrorForm::kJsonText>()},  // 60
    {Method::Post, "/ask", Group::Bearer, kDefaultLimit, feature_body<&memory::ask, ErrorForm::kInternalPayload>()},  // 61
    {Method::Post, "/drafts/:draft_id/accept", Group::Bearer, kDefaultLimit, feature<&draft_review::accept, ErrorForm::kReviewText>()},  // 62
    {Method::Post, "/drafts/:draft_id/reject", Group::Bearer, kDefaultLimit, feature<&draft_review::reject, ErrorForm::kReviewText>()},  // 63
    {Method::Get, "/dogfood/next-action", Group::Bearer, kDefaultLimit, kept_feature_query<&dogfood_route::read_newest_scope, &::dadid::daemon::dogfood::next_action, ErrorForm::kRefusalText, &kept_routes::newest_next_action_key>(), Load::History},  // 64
    {Method::Get, "/surface/envelopes", Group::Bearer, kDefaultLimit, feature<&::dadid::daemon::surface::envelopes, ErrorForm::kPlainText>(), Load::History},  // 65
    {Method::Get, "/settings/merge-guard", Group::Bearer, kDefaultLimit, feature<&merge_guard::get_mode, ErrorForm::kApiText>()},  // 66
    {Method::Post, "/guard/review-before-merge", Group::Bearer, kDefaultLimit, feature_body<&merge_guard::review_before_merge, ErrorForm::kApiText>()},  // 67
    {Method::Get, "/guard/activity", Group::Bearer, kDefaultLimit, feature_query<&merge_guard_route::read_activity_params, &merge_guard::activity, ErrorForm::kBareRefusal>()},  // 68
    {Method::Post, "/guard/heartbeat", Group::Bearer, kDefaultLimit, feature_body<&merge_guard::heartbeat, ErrorForm::kApiText>()},  // 69
    {Method::Get, "/capture/discover", Group::Bearer, kDefaultLimit, feature<&backfill::discover, ErrorForm::kPlainText>()},  // 70
    {Method::Post, "/capture/backfill", Group::Bearer, kDefaultLimit, feature_body<&backfill::start, ErrorForm::kPlainText, 202>()},  // 71
    {Method::Get, "/capture/backfill/status", Group::Bearer, kDefaultLimit, feature<&backfill::status, ErrorForm::kPlainText>()},  // 72
    {Method::Get, "/capture/reextract/status", Group::Bearer, kDefaultLimit, feature<&reextract::status, ErrorForm::kPlainText>()},  // 73
    {Method::Get, "/capture/health", Group::Bearer, kDefaultLimit, feature<&capture_health::capture_health, ErrorForm::kPlainText>()},  // 74
    {Method::Put, "/settings/merge-guard", Group::Control, kDefaultLimit, feature_body<&merge_guard::set_mode, ErrorForm::kApiText>()},  // 75
    {Method::Put, "/model/key", Group::Control, kDefaultLimit, feature_body<&model_key::put_key, ErrorForm::kModelText>()},  // 76
    {Method::Delete, "/model/key", Group::Control, kDefaultLimit, feature<&model_key::delete_key, ErrorForm::kModelText>()},  // 77
    {Method::Post, "/model/key/test", Group::Control, kDefaultLimit, feature_body<&model_key::test_key, ErrorForm::kModelText>()},  // 78
    {Method::Put, "/model/local-runtime", Group::Control, kDefaultLimit, feature_body<&model_key::put_local_runtime, ErrorForm::kModelText>()},  // 79
    {Method::Delete, "/model/local-runtime", Group::Control, kDefaultLimit, feature<&model_key::delete_local_runtime, ErrorForm::kModelText>()},  // 80
    {Method::Put, "/settings/score-visibility", Group::Control, kDefaultLimit, feature_body<&score_visibility::put_setting, ErrorForm::kJsonText>()},  // 81
    {Method::Put, "/settings/nudge", Group::Control, kDefaultLimit, feature_body<&nudge_settings::put_enabled, ErrorForm::kJsonText>()},  // 82
    {Method::Put, "/settings/pause-trial", Group::Control, kDefaultLimit, feature_body<&pause::set_consent, ErrorForm::kPauseText>()},  // 83
    {Method::Put, "/helm/day-label", Group::Control, kDefaultLimit, feature_body<&helm::put_day_label, ErrorForm::kJsonText>()},  // 84
    {Method::Put, "/settings/decision-gate", Group::Control, kDefaultLimit, feature_body<&decision_gate::set_mode, ErrorForm::kJsonText>()},  // 85
    {Method::Post, "/nudge/shown", Group::Control, kDefaultLimit, feature_body<&nudge_settings::confirm_shown, ErrorForm::kApiPayload>()},  // 86
    {Method::Post, "/sessions/:session_id/turn-scores", Group::Control, kDefaultLimit, feature<&turn_scores::score_now, ErrorForm::kScoringText>()},  // 87
    {Method::Post, "/sessions/:session_id/evaluate", Group::Control, kDefaultLimit, feature<&turn_scores::evaluate, ErrorForm::kScoringText>()},  // 88
    {Method::Post, "/scoring/requeue", Group::Control, kDefaultLimit, feature_query<&requeue_route::read_query, &scoring_queue::requeue, ErrorForm::kJsonText>()},  // 89
    {Method::Post, "/patterns/codify", Group::Control, kDefaultLimit, feature_body<&harness_rules::codify, ErrorForm::kJsonText>()},  // 90
    {Method::Post, "/patterns/dismiss", Group::Control, kDefaultLimit, feature_body<&harness_rules::dismiss, ErrorForm::kJsonText>()},  // 91
    {Method::Post, "/patterns/uncodify", Group::Control, kDefaultLimit, feature_body<&harness_rules::uncodify, ErrorForm::kJsonText>()},  // 92
    {Method::Post, "/capture/reextract", Group::Control, kDefaultLimit, feature_body<&reextract::start, ErrorForm::kPlainText, 202>()},  // 93
    {Method::Post, "/guard/review-complete", Group::Control, kDefaultLimit, feature_body<&merge_guard::review_complete, ErrorForm::kApiText>()},  // 94
    {Method::Post, "/guard/bypass", Group::Control, kDefaultLimit, feature_body<&merge_guard::bypass, ErrorForm::kApiText>()},  // 95
    {Method::Post, "/calibration/prompt", Group::Control, kDefaultLimit, feature_body<&prompt_calibration::record, ErrorForm::kRefusalText>()},  // 96
    {Method::Post, "/learning/prompt/dismiss", Group::Control, kDefaultLimit, feature_body<&learned_prompts::dismiss, ErrorForm::kRefusalText>()},  // 97
    {Method::Post, "/events", Group::Ingest, kDefaultLimit, feature_query_body<&event_intake_route::read_query, &pipeline::ingest_posted_event, ErrorForm::kEventIntakeText>()},  // 98
    {Method::Post, "/sessions", Group::Ingest, kDefaultLimit, feature_body<&intake::create_session, ErrorForm::kApiPayload>()},  // 99
    {Method::Post, "/sessions/:session_id/events", Group::Ingest, kDefaultLimit, feature_later<&intake::deliver_event, ErrorForm::kApiPayload>()},  // 100
    {Method::Post, "/import/session", Group::Ingest, kDefaultLimit, feature_body<&intake::import_session, ErrorForm::kExtractText>()},  // 101
    {Method::Post, "/sessions/:session_id/artifacts", Group::Ingest, kArtifactLimit, feature_query_raw_body<&handlers::read_artifact_params, &intake::ingest_artifact, ErrorForm::kArtifactJson>()},  // 102
    {Method::Post, "/capture/session-end", Group::Ingest, kDefaultLimit, feature_body<&capture_sink::capture_session_end, ErrorForm::kPlainText>()},  // 103
    {Method::Get, "/health", Group::Open, kDefaultLimit, feature_without_deps<&status::health, ErrorForm::kApiText>()},  // 104
}};
// clang-format on

}  // namespace

// Hands out a reference to an array with static storage, which matters because Router::build keeps
// pointers to the rows after it returns; a copy that died with its caller would leave them
// dangling. The length is fixed by kRouteCount, so a new row needs that constant raised with it. A
// surplus row does not compile, but a missing one does: the tail is then filled with a
// value-initialised row, a GET in the open group with an empty pattern and a null bind pointer.
const std::array<RouteSpec, kRouteCount>& route_table() { return kRoutes; }

}  // namespace dadid::daemon::http
