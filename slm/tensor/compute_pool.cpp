/*
 * Splits each job into numbered chunks that the caller and the workers take from one packed atomic
 * word. run_raw publishes a job by storing the callable, then claim_, then generation_;
 * worker_loop notices the new generation and enters work, which the caller runs as well. The
 * caller returns once done_ equals the chunk count. Two thread-local flags send nested calls
 * inline before they reach job_mu_, which the outer job's caller still holds.
 */
#include "slm/tensor/compute_pool.hpp"

#include <immintrin.h>

#include <algorithm>

namespace qx_slm::tensor {

namespace {

thread_local bool t_on_worker = false;
thread_local bool t_in_job = false;

// About 50-150 microseconds of polling before a worker goes to sleep.
constexpr int kSpinRounds = 4000;

std::size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

ComputePool::ComputePool(std::size_t threads) { start_workers(threads); }

ComputePool::~ComputePool() { stop_workers(); }

bool ComputePool::on_worker_thread() { return t_on_worker; }

void ComputePool::resize(std::size_t threads) {
  std::lock_guard lock(job_mu_);
  stop_workers();
  start_workers(threads);
}

void ComputePool::start_workers(std::size_t threads) {
  if (threads == 0) threads = 1;
  stop_.store(false);
  threads_.store(threads, std::memory_order_relaxed);
  workers_.reserve(threads - 1);
  // Workers start from the generation seen here, not from whatever it is
  // when the thread gets going: a job may be posted before that.
  std::uint32_t start = generation_.load();
  for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this, start] { worker_loop(start); });
}

void ComputePool::stop_workers() {
  // The flag is set before the generation moves, so a worker that sees the new generation also
  // sees the stop and exits instead of looking for a job.
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void ComputePool::work(std::uint32_t gen) {
  std::uint64_t w = claim_.load(std::memory_order_acquire);
  for (;;) {
    const std::size_t chunks = (w >> 16) & 0xffff, next = w & 0xffff;
    // With generation 5, 8 chunks and 3 already claimed, w is 5 << 32 | 8 << 16 | 3, and w + 1
    // claims chunk 3. The count stops at chunks, so it cannot carry into the field above. A failed
    // exchange reloads w, and these checks run again.
    if (static_cast<std::uint32_t>(w >> 32) != gen || next >= chunks) return;
    if (claim_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      fn_(ctx_, next, chunks);
      done_.fetch_add(1, std::memory_order_release);
      w = claim_.load(std::memory_order_acquire);
    }
  }
}

void ComputePool::worker_loop(std::uint32_t seen) {
  t_on_worker = true;
  for (;;) {
    std::uint32_t now = seen;
    for (int spin = 0; spin < kSpinRounds; ++spin) {
      now = generation_.load(std::memory_order_acquire);
      if (now != seen) break;
      _mm_pause();
    }
    if (now == seen) {
      sleepers_.fetch_add(1);
      generation_.wait(seen);
      sleepers_.fetch_sub(1);
      now = generation_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stop_.load()) return;
    work(now);
  }
}

void ComputePool::run_raw(RawFn fn, void* ctx, std::size_t chunks) {
  if (t_on_worker || t_in_job) {
    // A job inside a job: the pool is busy with the outer one.
    fn(ctx, 0, 1);
    return;
  }
  std::lock_guard lock(job_mu_);
  chunks = std::min(chunks, kMaxChunks);
  // Set before fn runs, even inline: a nested call on this thread would otherwise lock job_mu_ a
  // second time.
  t_in_job = true;
  if (threads_.load(std::memory_order_relaxed) == 1 || chunks <= 1) {
    fn(ctx, 0, 1);
    t_in_job = false;
    return;
  }
  fn_ = fn;
  ctx_ = ctx;
  done_.store(0, std::memory_order_relaxed);
  const std::uint32_t gen = generation_.load(std::memory_order_relaxed) + 1;
  // The release store makes fn_, ctx_ and the zeroed done_ visible to whoever claims a chunk. It
  // precedes generation_ so that a worker noticing the new generation finds the job's chunks in
  // place.
  claim_.store(static_cast<std::uint64_t>(gen) << 32 | static_cast<std::uint64_t>(chunks) << 16,
               std::memory_order_release);
  generation_.store(gen, std::memory_order_release);
  if (sleepers_.load() != 0) generation_.notify_all();
  work(gen);
  // Every chunk is claimed; wait for the ones still running elsewhere.
  int spins = 0;
  // ctx points at the caller's own callable, so returning before the last chunk ends would leave a
  // worker using a dead object.
  while (done_.load(std::memory_order_acquire) != chunks) {
    if (++spins < 1 << 16) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  t_in_job = false;
}

void ComputePool::wait_until(const std::atomic<std::uint32_t>& counter, std::uint32_t value) {
  for (int spins = 0; counter.load(std::memory_order_acquire) < value; ++spins) {
    if (spins < 1 << 16) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

namespace {

std::mutex g_pool_mu;
ComputePool* g_pool = nullptr;
std::size_t g_requested = 0;

}  // namespace

ComputePool& compute_pool() {
  std::lock_guard lock(g_pool_mu);
  if (!g_pool) g_pool = new ComputePool(g_requested ? g_requested : hardware_threads());  // lives until exit
  return *g_pool;
}

void set_compute_threads(std::size_t threads) {
  if (threads == 0) threads = hardware_threads();
  std::lock_guard lock(g_pool_mu);
  // Remembered so that a pool created later starts at this size; an existing one is resized in
  // place, which keeps references from compute_pool() valid.
  g_requested = threads;
  if (g_pool) g_pool->resize(threads);
}

}  // namespace qx_slm::tensor
