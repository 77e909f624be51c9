#pragma once

// The background scoring of captured sessions: one task that drains the
// ledger's scoring queue within the day's provider-call budget, and the
// session scoring pass it (and the evaluate route) runs for one session.
//
// Threads: the worker runs on its own task thread; a pass claims its jobs one
// after another, then runs them together on a dedicated pool and waits for
// all of them. Inside a job the scoring request runs on the job's thread and
// the judging request on another, so the pool holds two threads per job. No
// pooled ledger connection is held across a provider call.
//
// Shutdown trips the model client's cancel token: requests in flight end at
// once, and the jobs they belong to stay "processing" for the next start.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/base/shutdown.hpp"
#include "daemon/config/config.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"
#include "daemon/store/helm_judgment_store.hpp"
#include "daemon/store/scoring_queue_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/stream/event_bus.hpp"
#include "daemon/time/time.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::scoring_worker {

// Provider calls charged per finished job: the turn scores and the judgment.
inline constexpr std::uint32_t kCallsPerJob = 2;
// Fewest authored human turns a session needs before it is judged.
inline constexpr std::size_t MIN_EVIDENCED_ITEMS = 2;

using time::Clock;
// Runs `work` on another thread; the caller waits for it by its own means.
using Offload = std::function<void(std::function<void()> work)>;

// A fixed set of threads that runs posted work; joined when destroyed.
class JobPool {
 public:
  explicit JobPool(std::size_t threads);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  void post(std::function<void()> work);
  Offload offload();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ledger stores the worker and the pass write through, each on the one
// shared pool.
struct Stores {
  store::ScoringQueueStore queue;
  store::AgentSessionStore sessions;
  store::TurnScoreStore turn_scores;
  store::HelmJudgmentStore judgments;

  explicit Stores(const store::LedgerPool& pool) : queue(pool), sessions(pool), turn_scores(pool), judgments(pool) {}
};

// Scores every authored human prompt of the session and judges the session
// on the helm rubric, both requests at once, then stores the turn scores and
// the judgment with its history row. Returns the number of turn scores
// stored. A failed judgment still leaves the turn scores stored (a warning,
// not an error). Returns only after both requests it sent have finished.
// `offload` runs the judging request; empty, a thread of its own does.
// `requests_sent`, when given, receives how many provider requests went out
// (0 when it ended before any), whatever the outcome.
Result<std::size_t> score_one(const store::AgentSessionStore& sessions, const store::TurnScoreStore& turn_scores,
                              const store::HelmJudgmentStore& judgments, const model::ModelApi& model_api,
                              const model::ModelCredential& credential, std::string_view session_id,
                              std::string_view now, bool prefilter_enabled, const Offload& offload = {},
                              std::uint32_t* requests_sent = nullptr);

// The date part of an RFC 3339 time: everything before the first "T".
std::string_view utc_date_of(std::string_view timestamp);

// At least MIN_EVIDENCED_ITEMS prompt turns classified as human-authored.
bool has_enough_substance_to_judge(std::span<const turns::DerivedTurn> turns);

// How many jobs this pass may claim: max_concurrent_jobs, held to half the
// day's remaining calls when a cap is set.
Result<std::uint32_t> permitted_in_flight(const store::ScoringQueueStore& queue, const config::ScoringConfig& config,
                                          std::string_view utc_date);

// Everything a pass needs.
struct WorkerContext {
  Stores stores;
  config::ScoringConfig config;
  std::shared_ptr<const model::ModelApi> model_api;
  std::shared_ptr<model::ModelKeyStore> model_keys;
  stream::EventBus bus;
  Clock clock;
  // Set at shutdown: a job cut off then records no outcome.
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
};

// One claimed job: substance and pre-filter tests, the scoring pass and the
// outcome with its two calls. A failed scoring pass is an outcome (the job
// is recorded "failed"); only a ledger failure of the job itself is an error.
Result<void> process_claimed(const WorkerContext& ctx, const std::string& session_id, std::string_view pass_time,
                             const model::ModelCredential& credential, std::string_view utc_date,
                             const Offload& offload);

// One pass: budget, credential, claims, then every claimed job together on
// `pool` (at least two threads per permitted job).
Result<void> drain_once(const WorkerContext& ctx, JobPool& pool);

// The worker task: resets stuck jobs, then alternates a pass with a rest of
// poll_interval_secs (or until the shutdown signal changes). Ends at once
// when scoring is disabled.
void run_scoring_worker(WorkerContext ctx, ShutdownReceiver shutdown);

}  // namespace dadid::daemon::scoring_worker
