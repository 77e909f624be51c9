#pragma once

// What this machine's disk and scheduler allow a group commit at best, to
// read the intake's figures against: `clients` in a closed loop, one writer
// that appends 12 KiB per request (the three log pages an intake event
// writes) to a file and syncs it once per batch, then wakes exactly that
// batch's clients. No SQLite, no HTTP, no parsing: only the appends, the
// syncs and the thread hand-offs any durable intake pays. The file is filled
// first and then overwritten in a ring, as a log that starts over is, so a
// sync never has to grow the file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/percentile.hpp"

namespace dadid::bench {

struct GroupCommitFloor {
  // Empty when the run went through; else what failed.
  std::string error;
  double requests_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double sync_p50_ms = 0;
  double sync_p99_ms = 0;
  double mean_batch = 0;
};

namespace floor_detail {

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Writes `n` bytes at `off`, in pieces; false with errno set on failure.
inline bool write_at(int fd, const std::vector<char>& bytes, std::size_t n, off_t off) {
  while (n > 0) {
    const std::size_t piece = std::min(n, bytes.size());
    const ssize_t wrote = ::pwrite(fd, bytes.data(), piece, off);
    if (wrote <= 0) return false;
    n -= static_cast<std::size_t>(wrote);
    off += wrote;
  }
  return true;
}

}  // namespace floor_detail

// Runs the floor for `duration` with a log file in `dir`.
inline GroupCommitFloor group_commit_floor(const std::filesystem::path& dir, int clients,
                                           std::chrono::steady_clock::duration duration) {
  using Clock = std::chrono::steady_clock;
  using floor_detail::ms_between;
  using floor_detail::write_at;
  constexpr std::size_t kBytesPerRequest = 12 * 1024;
  constexpr std::size_t kRing = 64u << 20;
  constexpr std::size_t kChunk = 1u << 20;

  GroupCommitFloor out;
  const auto path = dir / "floor.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {.error = "open: " + std::string(std::strerror(errno))};
  const std::vector<char> bytes(kChunk, 'x');
  if (!write_at(fd, bytes, kRing, 0) || ::fsync(fd) != 0) {
    out.error = "fill: " + std::string(std::strerror(errno));
    ::close(fd);
    return out;
  }

  std::mutex mutex;
  std::condition_variable work;
  std::vector<int> waiting;
  bool stop = false;
  std::atomic<bool> failed{false};
  std::atomic<int> failure{0};
  std::vector<std::unique_ptr<std::binary_semaphore>> answered;
  for (int i = 0; i < clients; ++i) answered.push_back(std::make_unique<std::binary_semaphore>(0));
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

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto end = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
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
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  work.notify_one();
  writer.join();
  ::close(fd);
  if (failed) return {.error = "append or sync failed: " + std::string(std::strerror(failure.load()))};

  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  double batched = 0;
  for (const auto b : batch_sizes) batched += static_cast<double>(b);
  out.requests_per_s = static_cast<double>(all.size()) / seconds;
  out.p50_ms = testing::percentile(all, 0.50);
  out.p99_ms = testing::percentile(all, 0.99);
  out.max_ms = all.empty() ? 0 : all.back();
  out.sync_p50_ms = testing::percentile(syncs, 0.50);
  out.sync_p99_ms = testing::percentile(syncs, 0.99);
  out.mean_batch = batch_sizes.empty() ? 0 : batched / static_cast<double>(batch_sizes.size());
  return out;
}

}  // namespace dadid::bench
