// What this machine's disk and scheduler allow a group commit at best, to
// read the intake's latency figures against: 64 clients in a closed loop,
// one writer that appends 12 KiB per request (the three log pages an
// intake event writes) to a file and syncs it once per batch, then wakes
// exactly that batch's clients. No SQLite, no HTTP, no parsing: only the
// appends, the syncs and the thread hand-offs any durable intake pays.
// The file is filled first and then overwritten in a ring, as a log that
// starts over is, so a sync never has to grow the file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr std::size_t kBytesPerRequest = 12 * 1024;
constexpr std::size_t kRing = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr auto kDuration = 10s;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes `n` bytes at `off`, in pieces; false with errno set on failure.
bool write_at(int fd, const std::vector<char>& bytes, std::size_t n, off_t off) {
  while (n > 0) {
    const std::size_t piece = std::min(n, bytes.size());
    const ssize_t wrote = ::pwrite(fd, bytes.data(), piece, off);
    if (wrote <= 0) return false;
    n -= static_cast<std::size_t>(wrote);
    off += wrote;
  }
  return true;
}

void BM_GroupCommitFloor(benchmark::State& state) {
  dadid::testing::TempDir dir;
  const auto path = dir / "log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return state.SkipWithError(("open: " + std::string(std::strerror(errno))).c_str());
  const std::vector<char> bytes(kChunk, 'x');
  if (!write_at(fd, bytes, kRing, 0) || ::fsync(fd) != 0) {
    ::close(fd);
    return state.SkipWithError(("fill: " + std::string(std::strerror(errno))).c_str());
  }

  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable work;
    std::vector<int> waiting;
    bool stop = false;
    std::atomic<bool> failed{false};
    std::atomic<int> failure{0};
    std::vector<std::unique_ptr<std::binary_semaphore>> answered;
    for (int i = 0; i < kClients; ++i) answered.push_back(std::make_unique<std::binary_semaphore>(0));
    std::vector<double> syncs;
    std::vector<std::size_t> batch_sizes;

    std::thread writer([&] {
      off_t off = 0;
      std::unique_lock lock(mutex);
      while (true) {
        work.wait(lock, [&] { return !waiting.empty() || stop; });
        if (waiting.empty()) return;
        std::vector<int> batch = std::move(waiting);
        waiting.clear();
        lock.unlock();
        const std::size_t n = batch.size() * kBytesPerRequest;
        if (static_cast<std::size_t>(off) + n > kRing) off = 0;
        bool ok = write_at(fd, bytes, n, off);
        off += static_cast<off_t>(n);
        const auto t0 = Clock::now();
        ok = ok && ::fdatasync(fd) == 0;
        if (!ok) failure = errno;
        syncs.push_back(ms_between(t0, Clock::now()));
        batch_sizes.push_back(batch.size());
        if (!ok) failed = true;
        // Clients always hear back, so none waits forever on a failure.
        for (const int c : batch) answered[static_cast<std::size_t>(c)]->release();
        lock.lock();
      }
    });

    std::vector<std::vector<double>> latencies(kClients);
    const auto end = Clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        while (Clock::now() < end && !failed) {
          const auto t0 = Clock::now();
          {
            std::lock_guard lock(mutex);
            waiting.push_back(c);
          }
          work.notify_one();
          answered[static_cast<std::size_t>(c)]->acquire();
          latencies[static_cast<std::size_t>(c)].push_back(ms_between(t0, Clock::now()));
        }
      });
    }
    const auto started = Clock::now();
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    work.notify_one();
    writer.join();
    if (failed) {
      state.SkipWithError(("append or sync failed: " + std::string(std::strerror(failure.load()))).c_str());
      break;
    }

    std::vector<double> all;
    for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    const double requests = static_cast<double>(all.size());
    double batched = 0;
    for (const auto b : batch_sizes) batched += static_cast<double>(b);
    state.counters["requests_per_s"] = requests / seconds;
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["max_ms"] = all.empty() ? 0 : all.back();
    state.counters["sync_p50_ms"] = percentile(syncs, 0.50);
    state.counters["sync_p99_ms"] = percentile(syncs, 0.99);
    state.counters["mean_batch"] = batch_sizes.empty() ? 0 : batched / static_cast<double>(batch_sizes.size());
  }
  ::close(fd);
}

BENCHMARK(BM_GroupCommitFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
