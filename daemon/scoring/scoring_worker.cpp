/*
 * Drains the scoring queue in passes and records what became of each claimed job. A pass turns the
 * day's remaining provider calls into a number of jobs, claims up to that many, runs them together
 * on a thread pool and blocks until the last one has reported. Each job is skipped, deferred or
 * scored, and its outcome goes to the queue store; once the shared aborted flag is set, unfinished
 * jobs write no outcome. The pass takes its time and date once, so budget and charges refer to the
 * same day.
 */
#include "daemon/scoring/scoring_worker.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "daemon/model/scoring.hpp"
#include "daemon/steering/prefilter.hpp"

namespace dadid::daemon::scoring_worker {

struct JobPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

// At least one thread is started, because with none posted work would never run and a caller
// waiting for it would hang.
JobPool::JobPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

JobPool::~JobPool() { impl_->pool.join(); }

void JobPool::post(std::function<void()> work) { boost::asio::post(impl_->pool, std::move(work)); }

// The returned function holds a plain pointer to this pool, so it must not be called after the
// pool is destroyed.
Offload JobPool::offload() {
  return [this](std::function<void()> work) { post(std::move(work)); };
}

// The result is a view into the argument and lives no longer than it does; drain_once copies it
// into a string for that reason.
std::string_view utc_date_of(std::string_view timestamp) {
  const auto t = timestamp.find('T');
  return t == std::string_view::npos ? timestamp : timestamp.substr(0, t);
}

bool has_enough_substance_to_judge(std::span<const turns::DerivedTurn> turns) {
  return model::scoring::authored_human_turn_count(turns) >= MIN_EVIDENCED_ITEMS;
}

// Whole jobs only: the remaining calls are divided by kCallsPerJob and rounded down. With cap 10
// and 7 calls made, 3 / 2 gives 1 job; with 9 made, 1 / 2 gives 0.
Result<std::uint32_t> permitted_in_flight(const store::ScoringQueueStore& queue, const config::ScoringConfig& config,
                                          std::string_view utc_date) {
  if (!config.daily_call_cap) return config.max_concurrent_jobs;
  auto calls = queue.calls_today(utc_date);
  if (!calls) return fail(calls.error());
  const std::int64_t cap = *config.daily_call_cap;
  // The count can already be past the cap. Without the floor at 0, cap 10 and 12 calls would give
  // -2 / 2 = -1, which the unsigned cast below turns into a huge number of permitted jobs.
  const std::int64_t remaining = *calls >= cap ? 0 : cap - *calls;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(config.max_concurrent_jobs, remaining / static_cast<std::int64_t>(kCallsPerJob)));
}

namespace {

void publish(const WorkerContext& ctx, const std::string& session_id, std::string_view state) {
  ctx.bus.publish(stream::ScoringStreamEvent{session_id, std::string(state)});
}

// Read before each claim, before a job starts and again after score_one returns. Without that last
// check, a request cancelled by shutdown would be recorded as a failed job.
bool cut_off(const WorkerContext& ctx) { return ctx.aborted->load(); }

}  // namespace

Result<void> process_claimed(const WorkerContext& ctx, const std::string& session_id, std::string_view pass_time,
                             const model::ModelCredential& credential, std::string_view utc_date,
                             const Offload& offload) {
  publish(ctx, session_id, "judging");
  auto events = ctx.stores.sessions.list_events(session_id);
  if (!events) return fail(events.error());
  const auto turns = turns::derive_all_turns(*events);

  // The pre-filter must come before the substance test. A session with only machine prompts has no
  // human turns, so in the other order it would be deferred and stay queued instead of being
  // closed as skipped.
  if (ctx.config.prefilter_enabled) {
    if (const auto skip = prefilter::session_skip(turns)) {
      const auto reason = prefilter::wire_name(*skip);
      DADID_TRY(ctx.stores.queue.skip(session_id, ctx.clock(), reason));
      publish(ctx, session_id, "skipped");
      spdlog::info("pre-filter skipped session; no provider call made session_id={} reason={}", session_id, reason);
      return {};
    }
  }

  if (!has_enough_substance_to_judge(turns)) {
    DADID_TRY(ctx.stores.queue.defer_for_substance(session_id, ctx.clock()));
    spdlog::info("session has too little authored steering to judge yet; left queued session_id={} "
                 "authored_human_turns={} needed={}",
                 session_id, model::scoring::authored_human_turn_count(turns), MIN_EVIDENCED_ITEMS);
    return {};
  }

  // Only requests that went out count against the day's cap.
  std::uint32_t sent = 0;
  auto scored = score_one(ctx.stores.sessions, ctx.stores.turn_scores, ctx.stores.judgments, *ctx.model_api,
                          credential, session_id, pass_time, ctx.config.prefilter_enabled, offload, &sent);
  // Cut off by shutdown: no outcome, so the next start requeues the job.
  if (cut_off(ctx)) return {};
  if (scored) {
    DADID_TRY(ctx.stores.queue.finish(session_id, store::FinishState::kScored, ctx.clock(), std::nullopt, utc_date,
                                      sent));
    publish(ctx, session_id, "judged");
    spdlog::info("scored session automatically session_id={} turns={}", session_id, *scored);
    return {};
  }
  const std::string error = scored.error().display();
  publish(ctx, session_id, "failed");
  spdlog::warn("automatic scoring failed session_id={} error={}", session_id, error);
  DADID_TRY(ctx.stores.queue.finish(session_id, store::FinishState::kFailed, ctx.clock(), error, utc_date, sent));
  return {};
}

Result<void> drain_once(const WorkerContext& ctx, JobPool& pool) {
  // Every job of the pass shares this time. A pass that runs over midnight still charges the day
  // whose budget it checked.
  const std::string pass_time = ctx.clock();
  const std::string utc_date(utc_date_of(pass_time));
  auto permitted = permitted_in_flight(ctx.stores.queue, ctx.config, utc_date);
  if (!permitted) return fail(permitted.error());
  if (*permitted == 0) return {};
  if (!ctx.model_api || !ctx.model_keys) return {};
  auto credential = ctx.model_keys->get_credential();
  if (!credential) return fail(credential.error());
  // A missing credential is a normal idle state: the pass returns success before claiming
  // anything, so the worker logs no warning at each poll.
  if (!*credential) return {};

  std::vector<std::string> claimed;
  for (std::uint32_t i = 0; i < *permitted && !cut_off(ctx); ++i) {
    auto next = ctx.stores.queue.claim_next(ctx.clock());
    if (!next) {
      // The jobs this pass already claimed go back to the queue rather than
      // wait in "processing" for the next start.
      for (const auto& id : claimed) {
        if (auto back = ctx.stores.queue.requeue(id); !back) {
          spdlog::warn("failed to requeue a claimed scoring job session_id={} error={}", id, back.error().display());
        }
      }
      return fail(next.error());
    }
    if (!*next) break;
    claimed.push_back(std::move(**next));
  }
  if (claimed.empty()) return {};

  std::mutex mu;
  std::condition_variable done_cv;
  std::size_t done = 0;
  // One slot per job, in claim order; written only under mu.
  std::vector<std::optional<DaemonError>> errors(claimed.size());
  const Offload offload = pool.offload();
  const model::ModelCredential& cred = **credential;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    // The lambda uses this function's locals by reference, which holds because the wait below does
    // not end before every job has counted itself done. Only i is copied, since the loop changes
    // it.
    pool.post([&, i] {
      Result<void> r;
      // A std::exception becomes an ordinary job error here, so that ++done is still reached;
      // otherwise the pass could not complete its wait.
      try {
        r = cut_off(ctx) ? Result<void>{} : process_claimed(ctx, claimed[i], pass_time, cred, utc_date, offload);
      } catch (const std::exception& e) {
        r = fail(DaemonError::http(fmt::format("scoring job: {}", e.what())));
      }
      std::lock_guard lock(mu);
      if (!r) errors[i] = r.error();
      ++done;
      // Notified while mu is held: the waiter cannot return and destroy done_cv and mu until this
      // job has let go of the lock.
      done_cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done == claimed.size(); });
  }
  // Every failure is logged, but only the first in claim order is returned.
  std::optional<DaemonError> first;
  for (const auto& e : errors) {
    if (!e) continue;
    spdlog::warn("a concurrent scoring job failed error={}", e->display());
    if (!first) first = *e;
  }
  if (first) return fail(*first);
  return {};
}

void run_scoring_worker(WorkerContext ctx, ShutdownReceiver shutdown) {
  if (!ctx.config.enabled) {
    spdlog::info("automatic scoring disabled; worker not running");
    return;
  }
  // Shutdown cuts a pass off wherever it waits: requests in flight end at
  // once and their jobs record nothing.
  const auto on_stop = shutdown.on_shutdown([aborted = ctx.aborted, api = ctx.model_api] {
    // The flag is set before the requests are cancelled, so a job woken by the cancellation
    // already sees it and records nothing.
    aborted->store(true);
    if (api) api->http().cancel_requests();
  });
  // Runs before the first pass, while this worker has no claims of its own that the reset could
  // take away. A failed reset does not stop the worker.
  if (auto reset = ctx.stores.queue.reset_stuck(); !reset) {
    spdlog::warn("failed to reset stuck scoring jobs error={}", reset.error().display());
  } else if (*reset > 0) {
    spdlog::info("requeued scoring jobs interrupted by a restart rows={}", *reset);
  }
  if (ctx.config.daily_call_cap) {
    spdlog::info("scoring worker starting poll_interval_secs={} daily_call_cap={}", ctx.config.poll_interval_secs,
                 *ctx.config.daily_call_cap);
  } else {
    spdlog::info("scoring worker starting poll_interval_secs={}", ctx.config.poll_interval_secs);
  }
  // A job keeps its thread while it waits for the judging request on a second one. With 4 jobs on
  // 4 threads, all could be waiting with no thread left to judge; 8 threads rule that out.
  JobPool pool(2 * static_cast<std::size_t>(std::max<std::uint32_t>(ctx.config.max_concurrent_jobs, 1)));
  while (!shutdown.should_stop()) {
    if (auto r = drain_once(ctx, pool); !r && !cut_off(ctx)) {
      spdlog::warn("scoring pass failed; will retry error={}", r.error().display());
    }
    if (shutdown.wait_for(std::chrono::seconds(ctx.config.poll_interval_secs))) break;
  }
  spdlog::info("scoring worker stopped");
}

}  // namespace dadid::daemon::scoring_worker
