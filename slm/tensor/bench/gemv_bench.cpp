// GEMV over the Qwen3-0.6B matrix set, one decode token per iteration:
// 28 layers of q/k/v (fused), o, gate/up (fused) and down, then the
// 151,936 × 1,024 head; 596 M weights, 2.38 GB in f32 and 1.19 GB in bf16.
//
// Decoding is bound by memory bandwidth, so each benchmark also times a raw
// read of the same bytes in the same run, split over the same pool, and
// reports ratio = raw read time / GEMV time (1.0 = as fast as reading the
// weights). OpenBLAS sgemv on the f32 set is the peer. Run by hand (about
// 3.6 GB of RAM); ctest does not run benchmarks.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

#include "slm/tensor/convert.hpp"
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

struct Weights {
  Plan plan = make_plan();
  std::unique_ptr<float[]> f32;
  std::unique_ptr<std::uint16_t[]> bf16;
  std::vector<float> x = std::vector<float>(kFf, 0.01f);
  std::vector<float> y = std::vector<float>(kVocab);
  Weights() : f32(new float[plan.total]), bf16(new std::uint16_t[plan.total]) {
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
std::uint64_t raw_token(const Weights& w, std::size_t elem, ComputePool& pool) {
  std::uint64_t sum = 0;
  const char* base = elem == 4 ? reinterpret_cast<const char*>(w.f32.get()) : reinterpret_cast<const char*>(w.bf16.get());
  for (const auto& job : w.plan.jobs) {
    std::size_t bytes = 0;
    for (const auto& m : job) bytes += m.rows * m.cols * elem;
    sum += read_bytes(base + job.front().offset * elem, bytes / 64 * 64, pool);
  }
  return sum;
}

void gemv_token(Weights& w, DType dtype, GemvInput input, ComputePool& pool) {
  for (const auto& job : w.plan.jobs) {
    GemvRows sets[3];
    std::size_t n = 0, out = 0;
    for (const auto& m : job) {
      const void* p = dtype == DType::F32 ? static_cast<const void*>(w.f32.get() + m.offset)
                                          : static_cast<const void*>(w.bf16.get() + m.offset);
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
                  w.f32.get() + m.offset, static_cast<blasint>(m.cols), w.x.data(), 1, 0.0f, w.y.data(), 1);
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
  double raw = 0, work = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(raw_token(w, elem, pool));
    raw += seconds_since(t0);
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
  state.counters["raw_ms"] = raw / n * 1e3;
  state.counters["ms_per_token"] = work / n * 1e3;
  state.counters["ratio"] = raw / work;
  state.counters["GB/s"] = static_cast<double>(w.plan.total * elem) / (work / n) / 1e9;
  state.SetLabel(std::string(isa_name(active_isa())));
}

void BM_GemvF32(benchmark::State& s) { run(s, DType::F32, false); }
void BM_GemvBf16(benchmark::State& s) { run(s, DType::BF16, false); }
// x rounded to bf16 and the bf16 dot product, where the CPU has it.
void BM_GemvBf16Input(benchmark::State& s) { run(s, DType::BF16, false, GemvInput::Bf16); }
void BM_OpenblasSgemvF32(benchmark::State& s) { run(s, DType::F32, true); }

}  // namespace

BENCHMARK(BM_GemvF32)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GemvBf16)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GemvBf16Input)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenblasSgemvF32)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
