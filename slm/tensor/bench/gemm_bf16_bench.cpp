// A prompt's projection on bf16 weights: 2,048 tokens × 1,024 columns
// against a 3,072-row matrix (Qwen3-0.6B's gate/up), 12.9 GFLOP per product.
//
// Each iteration times our bf16 GEMM and then the path it replaced (the
// weights widened 256 rows at a time for OpenBLAS sgemm) on the same data
// and threads, so load on a shared machine weighs on both alike. Counters:
// GFLOP/s of each and ratio = ours / BLAS. Run by hand; ctest runs none.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "slm/tensor/convert.hpp"
#include "slm/tensor/gemm_bf16.hpp"
#include "slm/tensor/kernels.hpp"

using namespace qx_slm::tensor;

namespace {

constexpr std::size_t kTokens = 2048, kCols = 1024, kRows = 3072, kWiden = 256;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PromptProjection(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  if (!gemm_bf16_supported()) {
    state.SkipWithError("this CPU has no AVX512_BF16");
    return;
  }
  set_compute_threads(threads);
  openblas_set_num_threads(static_cast<int>(threads));
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(kTokens * kCols), y(kTokens * kRows), scratch(kWiden * kCols);
  std::vector<std::uint16_t> w(kRows * kCols);
  for (auto& v : x) v = d(rng);
  for (auto& v : w) v = f32_to_bf16(d(rng) * 0.05f);
  double ours = 0, blas = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const GemvRows set{w.data(), DType::BF16, kRows, y.data()};
    if (!gemm_bf16(std::span(&set, 1), x.data(), kTokens, kCols)) state.SkipWithError("gemm_bf16 failed");
    benchmark::DoNotOptimize(y.data());
    ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (std::size_t r0 = 0; r0 < kRows; r0 += kWiden) {
      bf16_to_f32(w.data() + r0 * kCols, scratch.data(), kWiden * kCols);
      (void)sgemm(false, true, kTokens, kWiden, kCols, 1.0f, x.data(), kCols, scratch.data(), kCols, 0.0f,
                  y.data() + r0, kRows);
    }
    benchmark::DoNotOptimize(y.data());
    blas += seconds_since(t0);
  }
  const double flop = 2.0 * kTokens * kCols * kRows * static_cast<double>(state.iterations());
  state.counters["ours_GFLOP_s"] = flop / ours / 1e9;
  state.counters["blas_GFLOP_s"] = flop / blas / 1e9;
  state.counters["ratio"] = blas / ours;
  set_compute_threads(0);
}

}  // namespace

BENCHMARK(BM_PromptProjection)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond);
