// The float writer beside plain std::to_chars (shortest, no layout) on the
// same values, per float: embedding-like values (normal, sigma 0.05) and
// random bit patterns.

#include "dadid_json/float_writer.hpp"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// The fixed seed gives both writers the same 12288 values on every run, so their timings can be
// compared.
std::vector<float> embedding_like() {
  std::mt19937 random(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> out(12288);
  for (auto& v : out) v = dist(random);
  return out;
}

std::vector<float> random_bits() {
  std::mt19937 random(11);
  std::vector<float> out;
  // Patterns with all exponent bits set, 1 in 256, are NaN or infinity and are dropped; drawing
  // goes on until 12288 finite values are held.
  while (out.size() < 12288) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(v)) out.push_back(v);
  }
  return out;
}

template <class Write>
void run(benchmark::State& state, const std::vector<float>& values, Write write) {
  // Each value gets room for its longest text plus a comma. The buffer is allocated before the
  // timed loop, and every pass overwrites it from the start.
  std::vector<char> out(values.size() * (dadid::json::kMaxFloatChars + 1));
  for (auto _ : state) {
    char* p = out.data();
    for (float v : values) {
      p = write(p, v);
      *p++ = ',';
    }
    // The end pointer depends on the length of each written value, so using it keeps the
    // conversions from being optimized away.
    benchmark::DoNotOptimize(p);
  }
  // An item is one float, so a pass over 12288 values counts as 12288 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

char* plain_to_chars(char* p, float v) { return std::to_chars(p, p + 32, v).ptr; }

void BM_WriteFloatEmbeddingLike(benchmark::State& state) { run(state, embedding_like(), dadid::json::write_float); }
void BM_ToCharsEmbeddingLike(benchmark::State& state) { run(state, embedding_like(), plain_to_chars); }
void BM_WriteFloatRandomBits(benchmark::State& state) { run(state, random_bits(), dadid::json::write_float); }
void BM_ToCharsRandomBits(benchmark::State& state) { run(state, random_bits(), plain_to_chars); }

BENCHMARK(BM_WriteFloatEmbeddingLike);
BENCHMARK(BM_ToCharsEmbeddingLike);
BENCHMARK(BM_WriteFloatRandomBits);
BENCHMARK(BM_ToCharsRandomBits);

}  // namespace
