// GEMV over the Qwen3-0.6B matrix set, one decode token per iteration:
// 28 layers of q/k/v (fused), o, gate/up (fused) and down, then the
// 151,936 × 1,024 head; 596 M weights, 2.38 GB in f32 and 1.19 GB in bf16.
//
// Decoding is bound by memory bandwidth, so each benchmark also times a raw
// read of the same bytes in the same run, split over the same pool, and
// reports ratio = raw read time / GEMV time (1.0 = as fast as reading the
// weights). OpenBLAS sgemv on the f32 set is the peer. The weights sit in
// 2 MB pages: in a virtual machine that shadows page tables, 4 KB pages read
// at a fraction of memory's speed, and a floor must be the fastest read.
// The raw read is the fastest of several ways of reading (ReadWay), timed
// in turn beside the work. BM_RawRead checks it is that floor: it times
// every way and, beside them, plain reads of this file's own (each thread
// one slice; all threads taking 1 MB blocks in address order) and reports
// ratio = plain read time / raw read time, the faster plain read's; below
// 1 means a plain read beats the floor. Run by hand (about 3.6 GB of RAM);
// ctest does not run benchmarks.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "slm/tensor/convert.hpp"
#include "slm/tensor/huge_buffer.hpp"
#include "slm/tensor/kernels.hpp"

using namespace qx_slm::tensor;

namespace {

constexpr std::size_t kHidden = 1024, kQ = 2048, kKv = 1024, kFf = 3072, kVocab = 151936, kLayers = 28;

struct Matrix {
  std::size_t rows, cols;
  std::size_t offset;  // in elements
};

// One token's matrices in order, with the groups that run as one fused job.
struct Plan {
  std::vector<std::vector<Matrix>> jobs;
  std::size_t total = 0;
};

Plan make_plan() {
  Plan p;
  auto add = [&](std::vector<std::pair<std::size_t, std::size_t>> shapes) {
    std::vector<Matrix> job;
    for (auto [r, c] : shapes) {
      job.push_back({r, c, p.total});
      p.total += r * c;
    }
    p.jobs.push_back(std::move(job));
  };
  for (std::size_t l = 0; l < kLayers; ++l) {
    add({{kQ, kHidden}, {kKv, kHidden}, {kKv, kHidden}});
    add({{kHidden, kQ}});
    add({{kFf, kHidden}, {kFf, kHidden}});
    add({{kHidden, kFf}});
  }
  add({{kVocab, kHidden}});
  return p;
}

// `n` objects of T in 2 MB pages, kept for the run (the weights live as
// long as the benchmarks).
template <class T>
T* huge_array(std::size_t n) {
  auto b = qx_slm::tensor::HugeBuffer::allocate(n * sizeof(T));
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().report().c_str());
    std::exit(1);
  }
  static std::vector<qx_slm::tensor::HugeBuffer> kept;
  kept.push_back(std::move(*b));
  return reinterpret_cast<T*>(kept.back().data());
}

struct Weights {
  Plan plan = make_plan();
  float* f32;
  std::uint16_t* bf16;
  std::vector<float> x = std::vector<float>(kFf, 0.01f);
  std::vector<float> y = std::vector<float>(kVocab);
  Weights() : f32(huge_array<float>(plan.total)), bf16(huge_array<std::uint16_t>(plan.total)) {
    for (std::size_t i = 0; i < plan.total; ++i) {
      float v = static_cast<float>(static_cast<int>(i % 97) - 48) * 1e-3f;
      f32[i] = v;
      bf16[i] = f32_to_bf16(v);
    }
  }
};

Weights& weights() {
  static Weights w;  // built once, on first use
  return w;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Raw read of every matrix, one pool job per fused group like the GEMV.
std::uint64_t raw_token(const Weights& w, std::size_t elem, ReadWay way, ComputePool& pool) {
  std::uint64_t sum = 0;
  const char* base = elem == 4 ? reinterpret_cast<const char*>(w.f32) : reinterpret_cast<const char*>(w.bf16);
  for (const auto& job : w.plan.jobs) {
    std::size_t bytes = 0;
    for (const auto& m : job) bytes += m.rows * m.cols * elem;
    sum += read_bytes(base + job.front().offset * elem, bytes / 64 * 64, way, pool);
  }
  return sum;
}

// Seconds per read of each way, timed in turn beside the work; the floor is
// the fastest.
struct Floor {
  static constexpr std::size_t kWays = std::size(kReadWays);
  double seconds[kWays] = {};
  std::size_t reads[kWays] = {};
  std::size_t turn = 0;
  double mean(std::size_t w) const { return reads[w] ? seconds[w] / static_cast<double>(reads[w]) : 1e300; }
  std::size_t fastest() const {
    std::size_t best = 0;
    for (std::size_t w = 1; w < kWays; ++w) best = mean(w) < mean(best) ? w : best;
    return best;
  }
};

void gemv_token(Weights& w, DType dtype, GemvInput input, ComputePool& pool) {
  for (const auto& job : w.plan.jobs) {
    GemvRows sets[3];
    std::size_t n = 0, out = 0;
    for (const auto& m : job) {
      const void* p = dtype == DType::F32 ? static_cast<const void*>(w.f32 + m.offset)
                                          : static_cast<const void*>(w.bf16 + m.offset);
      sets[n++] = {p, dtype, m.rows, w.y.data() + out};
      out += m.rows;
    }
    (void)gemv(std::span(sets, n), w.x.data(), job.front().cols, input, pool);
  }
}

void sgemv_token(Weights& w) {
  for (const auto& job : w.plan.jobs) {
    for (const auto& m : job) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(m.rows), static_cast<blasint>(m.cols), 1.0f,
                  w.f32 + m.offset, static_cast<blasint>(m.cols), w.x.data(), 1, 0.0f, w.y.data(), 1);
    }
  }
}

// Times GEMV (the reported time) and the raw read in alternation.
void run(benchmark::State& state, DType dtype, bool openblas, GemvInput input = GemvInput::Exact) {
  auto threads = static_cast<std::size_t>(state.range(0));
  Weights& w = weights();
  ComputePool pool(threads);
  openblas_set_num_threads(static_cast<int>(threads));
  std::size_t elem = dtype == DType::F32 ? 4 : 2;
  double work = 0;
  Floor floor;
  for (auto _ : state) {
    const std::size_t way = floor.turn++ % Floor::kWays;
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw_token(w, elem, kReadWays[way], pool));
    floor.seconds[way] += seconds_since(t0);
    ++floor.reads[way];
    t0 = std::chrono::steady_clock::now();
    if (openblas) {
      sgemv_token(w);
    } else {
      gemv_token(w, dtype, input, pool);
    }
    benchmark::DoNotOptimize(w.y.data());
    double s = seconds_since(t0);
    work += s;
    state.SetIterationTime(s);
  }
  auto n = static_cast<double>(state.iterations());
  const std::size_t best = floor.fastest();
  state.counters["raw_ms"] = floor.mean(best) * 1e3;
  state.counters["ms_per_token"] = work / n * 1e3;
  state.counters["ratio"] = floor.mean(best) / (work / n);
  state.counters["GB/s"] = static_cast<double>(w.plan.total * elem) / (work / n) / 1e9;
  state.SetLabel(std::string(isa_name(active_isa())) + " floor:" + std::string(read_way_name(kReadWays[best])));
}

// A plain read of [p, p + bytes): 32-byte loads into four accumulators, no
// prefetch; AVX2 so it runs wherever the benchmark does.
__attribute__((target("avx2"))) std::uint64_t plain_read(const char* p, std::size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) std::uint64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
  return l[0] ^ l[1] ^ l[2] ^ l[3];
}

// Each thread one contiguous slice.
std::uint64_t plain_slices(const char* p, std::size_t bytes, ComputePool& pool) {
  std::atomic<std::uint64_t> sum{0};
  pool.run([&](std::size_t i, std::size_t n) {
    const std::size_t lines = bytes / 64, a = lines * i / n, b = lines * (i + 1) / n;
    sum.fetch_xor(plain_read(p + a * 64, (b - a) * 64), std::memory_order_relaxed);
  });
  return sum.load();
}

// All threads taking 1 MB blocks in address order, so they read near each
// other as a GEMV's threads do.
std::uint64_t plain_blocks(const char* p, std::size_t bytes, ComputePool& pool) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::size_t> next{0};
  const std::size_t blocks = (bytes + kBlock - 1) / kBlock;
  pool.run([&](std::size_t, std::size_t) {
    std::uint64_t s = 0;
    for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      s ^= plain_read(p + b * kBlock, std::min(kBlock, bytes - b * kBlock));
    }
    sum.fetch_xor(s, std::memory_order_relaxed);
  });
  return sum.load();
}

void BM_RawRead(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  Weights& w = weights();
  ComputePool pool(threads);
  const char* p = reinterpret_cast<const char*>(w.f32);
  const std::size_t bytes = w.plan.total * 4 / 64 * 64;
  // The first passes over memory in a virtual machine also fill the host's
  // shadow of the page tables: untimed.
  for (int i = 0; i < 3; ++i) {
    for (ReadWay way : kReadWays) benchmark::DoNotOptimize(read_bytes(p, bytes, way, pool));
    benchmark::DoNotOptimize(plain_slices(p, bytes, pool));
    benchmark::DoNotOptimize(plain_blocks(p, bytes, pool));
  }
  Floor floor;
  double slices = 0, blocks = 0;
  std::size_t turn = 0;
  for (auto _ : state) {
    // Every way each iteration, first one in turn, so the floor's choice
    // sees the same load.
    double raw = 0;
    for (std::size_t i = 0; i < Floor::kWays; ++i) {
      const std::size_t way = (turn + i) % Floor::kWays;
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_bytes(p, bytes, kReadWays[way], pool));
      const double s = seconds_since(t0);
      floor.seconds[way] += s;
      ++floor.reads[way];
      raw += s;
    }
    state.SetIterationTime(raw / Floor::kWays);
    ++turn;
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_slices(p, bytes, pool));
    slices += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_blocks(p, bytes, pool));
    blocks += seconds_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  const double gb = static_cast<double>(bytes) / 1e9;
  for (std::size_t i = 0; i < Floor::kWays; ++i) {
    state.counters[std::string(read_way_name(kReadWays[i])) + "_GB_s"] = gb / floor.mean(i);
  }
  const std::size_t best = floor.fastest();
  state.counters["raw_GB_s"] = gb / floor.mean(best);
  state.counters["slices_GB_s"] = gb * n / slices;
  state.counters["blocks_GB_s"] = gb * n / blocks;
  state.counters["ratio"] = std::min(slices, blocks) / n / floor.mean(best);
  state.SetLabel(std::string(isa_name(active_isa())) + " floor:" + std::string(read_way_name(kReadWays[best])));
}

void BM_GemvF32(benchmark::State& s) { run(s, DType::F32, false); }
void BM_GemvBf16(benchmark::State& s) { run(s, DType::BF16, false); }
// x rounded to bf16 and the bf16 dot product, where the CPU has it.
void BM_GemvBf16Input(benchmark::State& s) { run(s, DType::BF16, false, GemvInput::Bf16); }
void BM_OpenblasSgemvF32(benchmark::State& s) { run(s, DType::F32, true); }

}  // namespace

BENCHMARK(BM_RawRead)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_GemvF32)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GemvBf16)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GemvBf16Input)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenblasSgemvF32)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
