#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qx_slm::tensor {

// The process-wide fork/join pool behind the kernels. A job is one function
// run once per participant, index 0 on the calling thread and 1..n-1 on the
// workers, each taking a static slice of the work. Idle workers spin briefly
// (the next kernel of a token usually follows within microseconds), then
// sleep on a futex. Jobs from several caller threads (a chat completion and
// an embedding call) are taken one at a time; a job started from inside a
// job runs inline on that thread.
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

  // Calls fn(index, count) for every index in [0, count). `fn` must not
  // throw.
  template <class F>
  void run(F&& fn) {
    using Fn = std::remove_reference_t<F>;
    run_raw([](void* ctx, std::size_t i, std::size_t n) { (*static_cast<Fn*>(ctx))(i, n); },
            const_cast<void*>(static_cast<const void*>(&fn)));
  }

  // True on a worker thread of any pool; BLAS must not be entered there.
  static bool on_worker_thread();

 private:
  using RawFn = void (*)(void*, std::size_t, std::size_t);
  void run_raw(RawFn fn, void* ctx);
  void start_workers(std::size_t threads);
  void stop_workers();
  void worker_loop(std::size_t index, std::uint32_t seen);

  std::mutex job_mu_;
  std::vector<std::thread> workers_;
  std::atomic<std::size_t> threads_{1};
  RawFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t job_threads_ = 1;
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stop_{false};
};

// The one pool of the process, created on first use with one participant
// per hardware thread unless set_compute_threads said otherwise.
ComputePool& compute_pool();

// Sets the pool's participants (0 = hardware concurrency).
void set_compute_threads(std::size_t threads);

}  // namespace qx_slm::tensor
