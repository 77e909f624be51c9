#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx_slm::tensor {

// The process-wide fork/join pool behind the kernels. A job is a number of
// chunks; the calling thread and the workers claim chunks one at a time
// from a shared counter until none are left, so a worker the system has
// descheduled (the machine is shared with builds and other programs) costs
// the job nothing: the running threads take its chunks, and the caller waits
// only for chunks that were claimed, never for a worker that has not woken
// yet. Idle workers spin briefly (the next kernel of a token usually follows
// within microseconds), then sleep on a futex. Jobs from several caller
// threads (a chat completion and an embedding call) are taken one at a time;
// a job started from inside a job runs inline on that thread.
class ComputePool {
 public:
  explicit ComputePool(std::size_t threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Participants of each job, the caller included.
  std::size_t threads() const { return threads_.load(std::memory_order_relaxed); }

  // Stops the workers and starts `threads - 1` new ones (at least 1 thread
  // in all); waits for a running job first.
  void resize(std::size_t threads);

  // Calls fn(index, count) once for every index in [0, count), on any of
  // the participants, claimed in increasing index order (they may finish in
  // any order); count is threads() here. `fn` must not
  // throw, and its slices must cover the whole work for any count: run
  // inline (nested, or a pool of one thread) it is called once as fn(0, 1).
  template <class F>
  void run(F&& fn) {
    run_chunks(threads(), std::forward<F>(fn));
  }

  // The same with `chunks` slices (at least 1, at most kMaxChunks): more
  // chunks than threads let the running threads balance the work.
  template <class F>
  void run_chunks(std::size_t chunks, F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_raw([](void* ctx, std::size_t i, std::size_t n) { (*static_cast<Fn*>(ctx))(i, n); },
            const_cast<void*>(static_cast<const void*>(&fn)), chunks);
  }

  static constexpr std::size_t kMaxChunks = 0xffff;

  // Waits until `counter` reaches `value`: for a chunk that needs the
  // results of chunks of lower index. Chunks are claimed in index order,
  // so those are already running on participants that do not wait on it.
  static void wait_until(const std::atomic<std::uint32_t>& counter, std::uint32_t value);

  // True on a worker thread of any pool; BLAS must not be entered there.
  static bool on_worker_thread();

 private:
  using RawFn = void (*)(void*, std::size_t, std::size_t);
  void run_raw(RawFn fn, void* ctx, std::size_t chunks);
  void start_workers(std::size_t threads);
  void stop_workers();
  void worker_loop(std::uint32_t seen);
  // Claims and runs chunks of job `gen` until it has none left.
  void work(std::uint32_t gen);

  std::mutex job_mu_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> threads_{1};
  // Read only by a thread holding a claimed chunk of the current job, so
  // they cannot change under it: the next job waits for that chunk.
  RawFn fn_ = nullptr;
  void* ctx_ = nullptr;
  // generation << 32 | chunks << 16 | next unclaimed chunk: a claim is one
  // compare-exchange that fails once the job it saw has been replaced.
  std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> stop_{false};
};

// The one pool of the process, created on first use with one participant
// per hardware thread unless set_compute_threads said otherwise.
ComputePool& compute_pool();

// Sets the pool's participants (0 = hardware concurrency).
void set_compute_threads(std::size_t threads);

}  // namespace qx_slm::tensor
