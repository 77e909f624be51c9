/*
 * Assembles the application state and implements its stored settings. Assembly checks the start-up
 * components, then builds the shared services on one ledger and one version handle; the chained
 * with_ functions add what is optional before the state is shared. The setting accessors keep
 * nothing in the state: each call goes to the ledger, and so the setters can be const.
 */
#include "daemon/http/state.hpp"

#include <stdexcept>

#include "daemon/decision_gate/gate.hpp"
#include "daemon/dogfood/next_action_cache.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/kept_answers.hpp"
#include "daemon/pause/pause.hpp"
#include "daemon/scoring/scoring_worker.hpp"
#include "daemon/steering/prompt_reaction.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http {

namespace keys = store::app_settings;

namespace {
// Prompts in their codify step at once; more queue for a thread. A step
// takes about half a millisecond of CPU, so four keep up with thousands of
// prompts a second, while sixteen mostly woke one idle thread per prompt
// and queued on the allocator's and the ledger's locks against each other.
constexpr std::size_t kPromptFollowUpThreads = 4;
}  // namespace

// Gives the size in bytes of an answer that may be kept, or nothing for one that may not: a status
// outside 2xx, or a response with its stream, source, later start or abandoned mark set. The
// weight adds header names and values to the body, so a 1000-byte body with a 12-byte name and a
// 16-byte value weighs 1028.
std::optional<std::size_t> kept_answer_weight(const Response& r) {
  if (r.status < 200 || r.status > 299 || r.stream || r.source || r.later_start || r.abandoned) return std::nullopt;
  std::size_t bytes = r.body_bytes().size();
  for (const auto& f : r.headers) bytes += f.name.size() + f.value.size();
  return bytes;
}

AppState AppState::wired(std::optional<std::string> bearer_token, store::LedgerPool ledger, Components components) {
  // Tested before anything is moved out of the components, as a moved-from shared_ptr is null and
  // would fail the test. Artifacts and the shutdown sender are held by value, so they have no null
  // to test for.
  const bool complete = components.memory && components.pipeline && components.config && components.scorer &&
                        components.model_api && components.model_keys;
  if (!complete) throw std::invalid_argument("application state: a component is missing");
  // One version connection serves every kept answer.
  const store::LedgerVersion version(ledger);
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // new field goes in at its declared place. Fields left out here, such as the control token, the
  // event bus and the clock, take their defaults.
  AppState s{
      .bearer_token = std::move(bearer_token),
      .ledger = ledger,
      .ledger_version = version,
      .next_actions = std::make_shared<daemon::dogfood::NextActionCache>(ledger, version),
      .kept_answers = std::make_shared<store::KeptRead<net::server::Response, ErrorAnswer>>(
          version, kKeptAnswers, kept_answer_weight, kKeptAnswerBytes),
      .pause_settled = std::make_shared<pause::settle::QuietPasses>(version),
      .merged_resolutions = std::make_shared<decisions::MergedResolutions>(version, 1),
      .intake_writer = std::make_shared<store::IntakeWriter>(ledger),
      .prompt_memory = std::make_shared<steering::PromptMemory>(),
      .prompt_follow_ups = std::make_shared<scoring_worker::JobPool>(kPromptFollowUpThreads),
      .pipeline = std::move(components.pipeline),
      .artifacts = std::move(components.artifacts),
      .memory = std::move(components.memory),
      .config = std::move(components.config),
      .shutdown = std::move(components.shutdown),
      .scorer = std::move(components.scorer),
      .backfill = std::make_shared<Guarded<BackfillStatus>>(),
      .reextract = std::make_shared<Guarded<ReextractStatus>>(),
      .runs = std::make_shared<BackgroundRuns>(),
      .model_api = std::move(components.model_api),
      .model_keys = std::move(components.model_keys),
      .decisions = store::DecisionStore(ledger),
      .decision_drafts = store::DecisionDraftStore(ledger),
  };
  return s;
}

// Callable only on a temporary or a moved state, so calls chain straight from wired() and the
// state is moved along instead of copied. The same holds for the three functions below.
AppState AppState::with_control_token(std::optional<std::string> token) && {
  control_token = std::move(token);
  return std::move(*this);
}
AppState AppState::with_capture_token(std::optional<std::string> token) && {
  capture_token = std::move(token);
  return std::move(*this);
}
AppState AppState::with_sharing(std::shared_ptr<const sharing::SharingState> s) && {
  sharing = std::move(s);
  return std::move(*this);
}
AppState AppState::with_claude_projects_dir(std::optional<std::filesystem::path> dir) && {
  claude_projects_dir = std::move(dir);
  return std::move(*this);
}

Result<GateMode> AppState::gate_mode() const { return decision_gate::stored_mode(ledger); }

// The time stored with the mode comes from the state's clock, so a test that fixes the clock fixes
// this time as well.
Result<void> AppState::set_gate_mode(GateMode mode) const { return decision_gate::store_mode(ledger, mode, clock()); }

// Translates the pause module's consent values into this state's own enum. A question never asked
// leaves the switch and falls to Unset, as would a value outside the enum.
Result<ConsentState> AppState::pause_trial_consent_state() const {
  DADID_ASSIGN_OR_RETURN(const auto stored, pause::stored_consent(ledger));
  switch (stored) {
    case pause::experiment::ConsentState::kGranted: return ConsentState::Granted;
    case pause::experiment::ConsentState::kDeclined: return ConsentState::Declined;
    case pause::experiment::ConsentState::kNotAsked: break;
  }
  return ConsentState::Unset;
}

// True only for a granted consent: declined and never answered both give false. A failed read is
// returned as an error and not as false, so callers can tell the two apart.
Result<bool> AppState::pause_trial_consent() const {
  DADID_ASSIGN_OR_RETURN(const auto state, pause_trial_consent_state());
  return state == ConsentState::Granted;
}

Result<void> AppState::set_pause_trial_consent(bool granted) const {
  return pause::store_consent(ledger, granted, clock());
}


// With nothing stored yet the scores are private; they become visible only through a stored value.
Result<ScoreVisibility> AppState::score_visibility() const {
  DADID_ASSIGN_OR_RETURN(const auto stored, keys::read(ledger, keys::kScoreVisibility));
  if (!stored) return ScoreVisibility::Private;
  return score_visibility::parse_str(*stored);
}

// The day and the instant both come from the caller rather than from clock(), so the caller must
// take them from the same moment.
Result<bool> AppState::claim_pause_suspension_notice(std::string_view local_day, std::string_view now) const {
  return pause::claim_suspension_notice(ledger, local_day, now);
}

}  // namespace dadid::daemon::http
