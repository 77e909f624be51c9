#include "daemon/http/state.hpp"

#include "daemon/http/session_intake.hpp"

#include <cstdlib>

#include "dadid_json/utf8.hpp"
#include "daemon/base/text.hpp"
#include "daemon/settings/nudge_settings.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http {

namespace keys = store::app_settings;

AppState AppState::wired(std::optional<std::string> bearer_token, std::optional<store::LedgerPool> guidance_pool,
                         std::optional<store::LedgerPool> sessions_pool, std::optional<store::ArtifactStore> artifacts,
                         std::optional<store::LedgerPool> store_pool) {
  AppState s;
  s.bearer_token = std::move(bearer_token);
  s.guidance_pool = std::move(guidance_pool);
  s.sessions_pool = std::move(sessions_pool);
  if (s.sessions_pool) {
    s.intake_writer = std::make_shared<store::IntakeWriter>(*s.sessions_pool);
    s.user_turn_rows = std::make_shared<store::UserTurnRowCache>();
    s.prompt_cache = std::make_shared<codify_trigger::PromptCache>();
    s.recent_sessions = std::make_shared<store::RecentSessionIds>();
    s.repeated_memo = std::make_shared<patterns::GroupingMemo>();
  }
  s.artifacts = std::move(artifacts);
  s.store_pool = std::move(store_pool);
  s.backfill = std::make_shared<Guarded<BackfillStatus>>();
  s.reextract = std::make_shared<Guarded<ReextractStatus>>();
  s.event_bus = daemon::stream::EventBus();
  s.scoring = config::ScoringConfig{};
  return s;
}

AppState AppState::with_control_token(std::optional<std::string> token) && {
  control_token = std::move(token);
  return std::move(*this);
}
AppState AppState::with_capture_token(std::optional<std::string> token) && {
  capture_token = std::move(token);
  return std::move(*this);
}
AppState AppState::with_deletion(std::shared_ptr<memory::MemoryProvider> provider, store::LedgerPool pool) && {
  memory = std::move(provider);
  audit_pool = std::move(pool);
  return std::move(*this);
}
AppState AppState::with_status(std::shared_ptr<const config::Config> cfg, store::LedgerPool pool) && {
  config = std::move(cfg);
  status_pool = std::move(pool);
  return std::move(*this);
}
AppState AppState::with_pipeline(std::shared_ptr<const pipeline::Pipeline> p) && {
  pipeline = std::move(p);
  return std::move(*this);
}
AppState AppState::with_shutdown(ShutdownSender sender) && {
  shutdown = std::move(sender);
  return std::move(*this);
}
AppState AppState::with_stage_profiles(store::LedgerPool pool) && {
  stage_profiles = std::move(pool);
  return std::move(*this);
}
AppState AppState::with_merge_guard(store::LedgerPool pool) && {
  merge_guard = std::move(pool);
  return std::move(*this);
}
AppState AppState::with_gate_suppression(store::LedgerPool pool) && {
  gate_suppression = std::move(pool);
  return std::move(*this);
}
AppState AppState::with_scorer(std::shared_ptr<const whisper::RelevanceScorer> s) && {
  scorer = std::move(s);
  return std::move(*this);
}
AppState AppState::with_model_api(std::shared_ptr<const model::ModelApi> api) && {
  model_api = std::move(api);
  return std::move(*this);
}
AppState AppState::with_claude_projects_dir(std::optional<std::filesystem::path> dir) && {
  claude_projects_dir = std::move(dir);
  return std::move(*this);
}
AppState AppState::with_nudge_budget(store::LedgerPool pool) && {
  nudge_budget = std::move(pool);
  return std::move(*this);
}

Result<GateMode> AppState::gate_mode() const {
  if (!store_pool) return GateMode::Warn;
  auto stored = keys::read(*store_pool, keys::kDecisionGateMode);
  if (!stored) return fail(stored.error());
  if (!*stored) return GateMode::Warn;
  return decision_gate_settings::parse_stored_fail_safe(**stored);
}

Result<void> AppState::set_gate_mode(GateMode mode) const {
  const auto now = time::now_rfc3339_millis();
  if (!store_pool) return fail(DaemonError::config("no ledger: cannot persist decision-gate mode"));
  return keys::write(*store_pool, keys::kDecisionGateMode, decision_gate_settings::gate_mode_text(mode), now);
}

Result<ConsentState> AppState::pause_trial_consent_state() const {
  if (!store_pool) return ConsentState::Unset;
  auto stored = keys::read(*store_pool, keys::kPauseTrialConsent);
  if (!stored) return fail(stored.error());
  if (!*stored) return ConsentState::Unset;
  const auto value = trim_unicode(**stored);
  if (value == "true") return ConsentState::Granted;
  if (value == "false") return ConsentState::Declined;
  return ConsentState::Unset;
}

Result<bool> AppState::pause_trial_consent() const {
  auto state = pause_trial_consent_state();
  if (!state) return fail(state.error());
  return *state == ConsentState::Granted;
}

Result<void> AppState::set_pause_trial_consent(bool granted) const {
  const auto now = time::now_rfc3339_millis();
  if (!store_pool) return fail(DaemonError::config("no ledger: cannot persist pause trial consent"));
  return keys::write(*store_pool, keys::kPauseTrialConsent, granted ? "true" : "false", now);
}

Result<bool> AppState::nudge_enabled() const {
  if (!store_pool) return true;
  auto stored = keys::read(*store_pool, keys::kNudgeEnabled);
  if (!stored) return fail(stored.error());
  if (!*stored) return true;
  return nudge_settings::parse_stored_fail_safe(**stored);
}

Result<ScoreVisibility> AppState::score_visibility() const {
  if (!store_pool) return ScoreVisibility::Private;
  auto stored = keys::read(*store_pool, keys::kScoreVisibility);
  if (!stored) return fail(stored.error());
  if (!*stored) return ScoreVisibility::Private;
  return score_visibility::parse_str(**stored);
}

Result<bool> AppState::claim_pause_suspension_notice(std::string_view local_day, std::string_view now) const {
  if (!store_pool) return fail(DaemonError::config("no ledger: cannot record the pause suspension notice"));
  return keys::claim(*store_pool, keys::kPauseBreakerAnnouncedDay, local_day, now);
}

std::optional<std::filesystem::path> AppState::harness_rules_path() const {
  const char* home = std::getenv("HOME");
  if (!home || !json::is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".claude" / "CLAUDE.md";
}

}  // namespace dadid::daemon::http
