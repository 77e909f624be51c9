#include "slm/tensor/compute_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "slm/tensor/kernels.hpp"

using namespace qx_slm::tensor;

TEST(ComputePoolTest, EveryIndexRunsOncePerJob) {
  for (std::size_t threads : {1u, 2u, 5u, 16u}) {
    ComputePool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int job = 0; job < 200; ++job) {
      std::vector<std::atomic<int>> hits(threads);
      std::atomic<std::size_t> seen_count{0};
      pool.run([&](std::size_t i, std::size_t n) {
        hits[i].fetch_add(1);
        seen_count.store(n);
      });
      EXPECT_EQ(seen_count.load(), threads);
      for (auto& h : hits) ASSERT_EQ(h.load(), 1) << "threads " << threads << " job " << job;
    }
  }
}

TEST(ComputePoolTest, ResizeAndSleepingWorkersStillAnswer) {
  ComputePool pool(4);
  std::atomic<int> total{0};
  pool.run([&](std::size_t, std::size_t) { total.fetch_add(1); });
  // Long enough for the workers to stop spinning and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool.run([&](std::size_t, std::size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 8);
  pool.resize(2);
  EXPECT_EQ(pool.threads(), 2u);
  pool.run([&](std::size_t, std::size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 10);
  pool.resize(0);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(ComputePoolTest, NestedJobsRunInline) {
  ComputePool pool(3);
  std::atomic<int> inner{0};
  pool.run([&](std::size_t, std::size_t) {
    pool.run([&](std::size_t i, std::size_t n) {
      EXPECT_EQ(i, 0u);
      EXPECT_EQ(n, 1u);
      inner.fetch_add(1);
    });
  });
  EXPECT_EQ(inner.load(), 3);
}

// A chat completion and an embedding call submit GEMVs at the same time.
TEST(ComputePoolTest, TwoCallerThreadsShareThePool) {
  ComputePool pool(4);
  const std::size_t rows = 67, cols = 129;
  auto make = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(rows * cols + cols);
    for (auto& x : v) x = d(rng);
    return v;
  };
  auto run_many = [&](unsigned seed, std::atomic<int>& mismatches) {
    auto data = make(seed);
    const float* w = data.data();
    const float* x = data.data() + rows * cols;
    std::vector<float> first(rows);
    GemvRows set[] = {{w, DType::F32, rows, first.data()}};
    ASSERT_TRUE(gemv(set, x, cols, pool));
    for (int i = 0; i < 500; ++i) {
      std::vector<float> y(rows);
      GemvRows s[] = {{w, DType::F32, rows, y.data()}};
      ASSERT_TRUE(gemv(s, x, cols, pool));
      if (y != first) mismatches.fetch_add(1);
    }
  };
  std::atomic<int> mismatches{0};
  std::thread a(run_many, 1u, std::ref(mismatches));
  std::thread b(run_many, 2u, std::ref(mismatches));
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ComputePoolTest, SgemmIsRefusedOnAWorker) {
  ComputePool pool(2);
  float a = 1, b = 2, c = 0;
  // Either participant may claim either chunk: BLAS is refused exactly on
  // the worker thread and allowed on the caller's own.
  std::atomic<int> wrong{0}, on_worker{0};
  for (int job = 0; job < 200; ++job) {
    pool.run([&](std::size_t, std::size_t) {
      const bool worker = ComputePool::on_worker_thread();
      auto r = sgemm(false, false, 1, 1, 1, 1.0f, &a, 1, &b, 1, 0.0f, &c, 1);
      if (r.has_value() == worker) wrong.fetch_add(1);
      if (worker) on_worker.fetch_add(1);
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(ComputePool::on_worker_thread());
}

// A job of many more chunks than threads, some slow: every chunk still runs
// exactly once, whoever claims it.
TEST(ComputePoolTest, ManyChunksRunOnceEach) {
  ComputePool pool(4);
  for (std::size_t chunks : {2u, 7u, 64u, 1000u}) {
    std::vector<std::atomic<int>> hits(chunks);
    pool.run_chunks(chunks, [&](std::size_t i, std::size_t n) {
      ASSERT_EQ(n, chunks);
      if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      hits[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < chunks; ++i) ASSERT_EQ(hits[i].load(), 1) << chunks << " chunks, chunk " << i;
  }
}

// Chunks are claimed in index order, so a chunk may wait for the ones
// before it: here each waits for all earlier chunks to finish. Claimed out
// of order, the threads would all wait on a chunk nobody holds and hang.
TEST(ComputePoolTest, AChunkMayWaitForTheChunksBeforeIt) {
  for (std::size_t threads : {1u, 2u, 5u, 16u}) {
    ComputePool pool(threads);
    for (int job = 0; job < 20; ++job) {
      constexpr std::size_t kChunks = 300;
      std::atomic<std::uint32_t> finished{0};
      std::vector<std::size_t> order;
      pool.run_chunks(kChunks, [&](std::size_t part, std::size_t parts) {
        for (std::size_t i = kChunks * part / parts; i < kChunks * (part + 1) / parts; ++i) {
          ComputePool::wait_until(finished, static_cast<std::uint32_t>(i));
          order.push_back(i);  // one chunk at a time: the others wait
          finished.fetch_add(1, std::memory_order_release);
        }
      });
      ASSERT_EQ(finished.load(), kChunks) << threads << " threads";
      for (std::size_t i = 0; i < kChunks; ++i) ASSERT_EQ(order[i], i) << threads << " threads";
    }
  }
}

TEST(ComputePoolTest, ProcessPoolFollowsSetComputeThreads) {
  set_compute_threads(3);
  EXPECT_EQ(compute_pool().threads(), 3u);
  set_compute_threads(0);
  EXPECT_EQ(compute_pool().threads(), std::max(1u, std::thread::hardware_concurrency()));
}
