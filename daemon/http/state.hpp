#pragma once

// The application state every HTTP handler receives: the tokens the
// authentication layers compare against, the ledger every route's stores
// open on (`store::XStore(state.ledger)`), its intake writer, the services
// start-up builds (none of them null), the shutdown sender, the progress
// records of the two background capture tasks, a copy of the scoring
// settings, and the accessors of the stored settings. Start-up assembles it
// once with `wired`, then shares it read-only behind
// `std::shared_ptr<const AppState>`; only the progress records (each behind
// its own mutex), the background runs and the event bus change afterwards.
//
// Only what the configuration may leave out is optional: the three tokens,
// the transcripts folder for discovery, and the workspace for sharing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/backfill/status.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/guarded.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/config/config.hpp"
#include "daemon/decisions/standup.hpp"
#include "daemon/extract/reextract.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/base/background_runs.hpp"
#include "daemon/settings/decision_gate_settings.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/decision_draft_store.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/kept_read.hpp"
#include "daemon/store/ledger_version.hpp"
#include "daemon/store/intake_writer.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/stream/event_bus.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::dogfood {
class NextActionCache;
}
namespace dadid::net::server {
struct Response;
}
namespace dadid::daemon::http {
class ErrorAnswer;
}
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

namespace dadid::daemon::steering {
struct PromptMemory;
}
namespace dadid::daemon::pipeline {
class Pipeline;
}
namespace dadid::daemon::scoring_worker {
class JobPool;
}  // namespace dadid::daemon::scoring_worker
namespace dadid::daemon::sharing {
struct SharingState;
}

namespace dadid::daemon::http {

using decision_gate_settings::GateMode;

using backfill::BackfillRunState;
using backfill::BackfillStatus;

using reextract::ReextractRunState;
using reextract::ReextractStatus;

// The pause-trial consent as stored: granted, declined, or never answered.
enum class ConsentState { Granted, Declined, Unset };

// What start-up builds before the state, each from its configuration. None
// may be null: `wired` refuses a state without one.
struct Components {
  std::shared_ptr<memory::MemoryProvider> memory;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  store::ArtifactStore artifacts;
  std::shared_ptr<const config::Config> config;
  ShutdownSender shutdown;
  std::shared_ptr<const whisper::RelevanceScorer> scorer;
  std::shared_ptr<const model::ModelApi> model_api;
  std::shared_ptr<model::ModelKeyStore> model_keys;
};

struct AppState {
  std::optional<std::string> bearer_token;
  std::optional<std::string> control_token;
  std::optional<std::string> capture_token;
  // The ledger: every store a route uses opens on it.
  store::LedgerPool ledger;
  // The ledger's data version that every kept answer follows (one
  // connection for them all).
  store::LedgerVersion ledger_version;
  // The next-action answer over the newest sessions, kept between writes to
  // the ledger, on the same ledger.
  std::shared_ptr<dogfood::NextActionCache> next_actions;
  // Answers of GET routes that follow from the ledger and what their key
  // names (the route, the zone, the local day, the query), kept between
  // writes to the ledger.
  std::shared_ptr<store::KeptRead<net::server::Response, ErrorAnswer>> kept_answers;
  // Where the pause experiment report's last settle pass that wrote
  // nothing stood: while it holds, the report is kept between writes too.
  std::shared_ptr<pause::settle::QuietPasses> pause_settled;
  // The merged decisions' resolution times the stand-up's key counts from,
  // read once per write.
  std::shared_ptr<decisions::MergedResolutions> merged_resolutions;
  // The group-commit writer of session events on the ledger.
  std::shared_ptr<store::IntakeWriter> intake_writer;
  // What the prompt steps of steering keep from one prompt to the next.
  std::shared_ptr<steering::PromptMemory> prompt_memory;
  // Where a committed prompt's live features and codify step run, and its
  // answer is sent from: no thread waits for the prompt's commit.
  std::shared_ptr<scoring_worker::JobPool> prompt_follow_ups;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  store::ArtifactStore artifacts;
  std::shared_ptr<memory::MemoryProvider> memory;
  std::shared_ptr<const config::Config> config;
  ShutdownSender shutdown;
  std::shared_ptr<const whisper::RelevanceScorer> scorer;
  // Only when the configuration names one.
  std::optional<std::filesystem::path> claude_projects_dir;
  std::shared_ptr<Guarded<BackfillStatus>> backfill;
  std::shared_ptr<Guarded<ReextractStatus>> reextract;
  // The threads of those two runs; the shutdown stops and joins them. A run
  // keeps only its own handles, never these, so the last owner is never a
  // run's thread.
  std::shared_ptr<BackgroundRuns> runs;
  daemon::stream::EventBus event_bus;
  config::ScoringConfig scoring;
  std::shared_ptr<const model::ModelApi> model_api;
  std::shared_ptr<model::ModelKeyStore> model_keys;
  // The decision ledger and its drafts, on the ledger.
  store::DecisionStore decisions;
  store::DecisionDraftStore decision_drafts;
  // The connected workspace, for the share route; only with `[workspace]`.
  std::shared_ptr<const sharing::SharingState> sharing;
  // Idle time after which GET /stream writes a keep-alive comment.
  std::chrono::milliseconds stream_keep_alive{15'000};
  // "Now" as an RFC 3339 UTC instant with milliseconds; a test may fix it.
  std::function<std::string()> clock = time::now_rfc3339_millis;

  // The starting state: the bearer token, the ledger with its intake writer,
  // prompt memory and kept answers, the decision stores on it, and the
  // components; no other token, no transcripts folder, no workspace, both
  // progress records new and idle, a new event bus, the scoring settings at
  // their defaults. Throws std::invalid_argument when a component is null.
  static AppState wired(std::optional<std::string> bearer_token, store::LedgerPool ledger, Components components);

  AppState with_control_token(std::optional<std::string> token) &&;
  AppState with_capture_token(std::optional<std::string> token) &&;
  AppState with_claude_projects_dir(std::optional<std::filesystem::path> dir) &&;
  AppState with_sharing(std::shared_ptr<const sharing::SharingState> s) &&;

  // Stored settings, read afresh from the ledger on every call.
  Result<GateMode> gate_mode() const;
  Result<void> set_gate_mode(GateMode mode) const;
  Result<ConsentState> pause_trial_consent_state() const;
  Result<bool> pause_trial_consent() const;
  Result<void> set_pause_trial_consent(bool granted) const;
  Result<ScoreVisibility> score_visibility() const;
  // True when this call claimed the day's pause-suspension notice.
  Result<bool> claim_pause_suspension_notice(std::string_view local_day, std::string_view now) const;
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace dadid::daemon::http
