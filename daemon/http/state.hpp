#pragma once

// The application state every HTTP handler receives: the tokens the
// authentication layers compare against, the ledger handles of the stores the
// routes use, the optional services, the shutdown sender, the progress records
// of the two background capture tasks, a copy of the scoring settings, and
// the accessors of the stored settings. Start-up assembles it once with
// `wired` and the builders, then shares it read-only behind
// `std::shared_ptr<const AppState>`; only the progress records (each behind
// its own mutex) and the event bus change afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/config/config.hpp"
#include "daemon/settings/decision_gate_settings.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/intake_writer.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/pool.hpp"
#include "daemon/stream/event_bus.hpp"

namespace dadid::daemon::memory {
class MemoryProvider;
}
namespace dadid::daemon::whisper {
class RelevanceScorer;
}
namespace dadid::daemon::model {
class ModelApi;
class ModelKeyStore;
}

namespace dadid::daemon::store {
class RecentSessionIds;
}
namespace dadid::daemon::http::codify_trigger {
class PromptCache;
}
namespace dadid::daemon::patterns {
class GroupingMemo;
}
namespace dadid::daemon::pipeline {
class Pipeline;
}

namespace dadid::daemon::http {

using decision_gate_settings::GateMode;

// A value shared between handlers and a background task, behind its own
// mutex; the lock is held only for short updates and copies.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;

  T snapshot() const {
    std::lock_guard lock(mutex);
    return value;
  }
};

enum class BackfillRunState { Idle, Running, Done, Failed };
constexpr auto json_enum(BackfillRunState) {
  return json::enum_spec("BackfillRunState", "idle", "running", "done", "failed");
}

// Progress of the one capture backfill run of this process; born idle.
struct BackfillStatus {
  BackfillRunState state = BackfillRunState::Idle;
  std::uint64_t sessions_total = 0;
  std::uint64_t sessions_done = 0;
  std::uint64_t sessions_failed = 0;
  std::uint64_t drafts_created = 0;
  std::optional<std::string> error;
  std::optional<std::string> last_failure;
  std::optional<std::string> current_project;
  std::optional<std::string> current_session;
  friend bool operator==(const BackfillStatus&, const BackfillStatus&) = default;
};

enum class ReextractRunState { Idle, Running, Done, Failed };
constexpr auto json_enum(ReextractRunState) {
  return json::enum_spec("ReextractRunState", "idle", "running", "done", "failed");
}

// Progress of the one memory-draft re-extraction run of this process.
struct ReextractStatus {
  ReextractRunState state = ReextractRunState::Idle;
  std::uint64_t sessions_total = 0;
  std::uint64_t sessions_done = 0;
  std::uint64_t sessions_failed = 0;
  std::optional<protocol::ExtractorKind> extractor;
  friend bool operator==(const ReextractStatus&, const ReextractStatus&) = default;
};

// The pause-trial consent as stored: granted, declined, or never answered.
enum class ConsentState { Granted, Declined, Unset };

struct AppState {
  std::optional<std::string> bearer_token;
  std::optional<std::string> control_token;
  std::optional<std::string> capture_token;
  std::optional<store::LedgerPool> guidance_pool;
  std::optional<store::LedgerPool> sessions_pool;
  // The group-commit writer of session events on `sessions_pool` (set with it).
  std::shared_ptr<store::IntakeWriter> intake_writer;
  // The prompt rows the codify step read, kept until a session's events change.
  std::shared_ptr<store::UserTurnRowCache> user_turn_rows;
  // The analysed prompts the codify step read, kept while their rows are.
  std::shared_ptr<codify_trigger::PromptCache> prompt_cache;
  // The newest sessions' ids the codify step listed, with the rows they came from.
  std::shared_ptr<store::RecentSessionIds> recent_sessions;
  // The grouping of those prompts the codify step made last, so that the next
  // prompt groups again only the sessions that changed.
  std::shared_ptr<patterns::GroupingMemo> repeated_memo;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  std::optional<store::ArtifactStore> artifacts;
  std::optional<store::LedgerPool> store_pool;
  std::shared_ptr<memory::MemoryProvider> memory;
  std::optional<store::LedgerPool> audit_pool;
  std::shared_ptr<const config::Config> config;
  std::optional<store::LedgerPool> status_pool;
  std::optional<ShutdownSender> shutdown;
  std::optional<store::LedgerPool> stage_profiles;
  std::shared_ptr<const whisper::RelevanceScorer> scorer;
  std::optional<store::LedgerPool> merge_guard;
  std::optional<store::LedgerPool> gate_suppression;
  std::optional<store::LedgerPool> nudge_budget;
  std::optional<std::filesystem::path> claude_projects_dir;
  std::shared_ptr<Guarded<BackfillStatus>> backfill;
  std::shared_ptr<Guarded<ReextractStatus>> reextract;
  daemon::stream::EventBus event_bus;
  config::ScoringConfig scoring;
  std::shared_ptr<const model::ModelApi> model_api;
  std::shared_ptr<model::ModelKeyStore> model_keys;
  // Idle time after which GET /stream writes a keep-alive comment.
  std::chrono::milliseconds stream_keep_alive{15'000};

  // The starting state: the bearer token, the three ledger handles and the
  // artifact store set; every other handle empty, both progress records new
  // and idle, a new event bus, the scoring settings at their defaults.
  static AppState wired(std::optional<std::string> bearer_token, std::optional<store::LedgerPool> guidance_pool,
                        std::optional<store::LedgerPool> sessions_pool, std::optional<store::ArtifactStore> artifacts,
                        std::optional<store::LedgerPool> store_pool);

  AppState with_control_token(std::optional<std::string> token) &&;
  AppState with_capture_token(std::optional<std::string> token) &&;
  AppState with_deletion(std::shared_ptr<memory::MemoryProvider> provider, store::LedgerPool pool) &&;
  AppState with_status(std::shared_ptr<const config::Config> cfg, store::LedgerPool pool) &&;
  AppState with_shutdown(ShutdownSender sender) &&;
  AppState with_stage_profiles(store::LedgerPool pool) &&;
  AppState with_merge_guard(store::LedgerPool pool) &&;
  // Not in the original builder chain: without it the decision-gate routes
  // find no suppression store and can never clear a block.
  AppState with_gate_suppression(store::LedgerPool pool) &&;
  AppState with_scorer(std::shared_ptr<const whisper::RelevanceScorer> s) &&;
  AppState with_model_api(std::shared_ptr<const model::ModelApi> api) &&;
  AppState with_claude_projects_dir(std::optional<std::filesystem::path> dir) &&;
  AppState with_nudge_budget(store::LedgerPool pool) &&;
  AppState with_pipeline(std::shared_ptr<const pipeline::Pipeline> p) &&;

  // Stored settings, read afresh on every call. Without `store_pool` the
  // readers give the setting's absent value and the writers fail.
  Result<GateMode> gate_mode() const;
  Result<void> set_gate_mode(GateMode mode) const;
  Result<ConsentState> pause_trial_consent_state() const;
  Result<bool> pause_trial_consent() const;
  Result<void> set_pause_trial_consent(bool granted) const;
  Result<bool> nudge_enabled() const;
  Result<ScoreVisibility> score_visibility() const;
  // True when this call claimed the day's pause-suspension notice.
  Result<bool> claim_pause_suspension_notice(std::string_view local_day, std::string_view now) const;
  // $HOME/.claude/CLAUDE.md, when HOME is set and valid UTF-8.
  std::optional<std::filesystem::path> harness_rules_path() const;
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace dadid::daemon::http
