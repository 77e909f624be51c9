/*
 * Multiplies a batch of activation rows by several bfloat16 weight matrices in two pool jobs. The
 * first packs x into blocks of kGemmBf16Tokens tokens, and the second runs those blocks against
 * slices of weight rows, so it needs the first to have finished. CPU support and element types are
 * checked before either starts, so a refused call writes no output.
 */
#include "slm/tensor/gemm_bf16.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qx_slm::tensor {

namespace {

// One job claim: this many token blocks against this many weight rows. The
// rows' weights (up to 96 × 3,072 bfloat16, ~590 KB) stay in L2 while the
// blocks' activations pass them.
constexpr std::size_t kTaskBlocks = 4;
// Eight full tiles of the kernel's 12 rows, so only the last chunk of a set can need a narrower
// tile.
constexpr std::size_t kTaskRows = 96;

bool cpu_has_bf16_dot() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bf16");
  }();
  return has;
}

}  // namespace

// Only under the bf16 dot-product variant, which rounds activations to bf16
// anyway; forced to plain AVX-512 the exact path runs.
bool gemm_bf16_supported() { return active_isa() == Isa::Avx512Bf16 && cpu_has_bf16_dot(); }

Result<void> gemm_bf16(std::span<const GemvRows> sets, const float* x, std::size_t n, std::size_t cols,
                       ComputePool& pool) {
  if (!gemm_bf16_supported()) return std::unexpected(Error("this CPU has no bfloat16 dot product kernel"));
  std::size_t row_chunks = 0;
  for (const auto& s : sets) {
    if (s.dtype != DType::BF16) {
      return std::unexpected(Error("gemm_bf16 takes BF16 weights, not " + std::string(dtype_name(s.dtype))));
    }
    // Rounded up per set, so a chunk never spans two sets: 100 rows make two chunks, of 96 and 4.
    row_chunks += (s.rows + kTaskRows - 1) / kTaskRows;
  }
  if (n == 0 || row_chunks == 0) return {};
  if (cols == 0) {
    // A dot product over no columns is an empty sum, so the outputs become zeros rather than
    // staying unset.
    for (const auto& s : sets) std::fill(s.out, s.out + n * s.rows, 0.0f);
    return {};
  }
  const std::size_t blocks = (n + kGemmBf16Tokens - 1) / kGemmBf16Tokens;
  const std::size_t block_words = gemm_bf16_packed_words(cols);
  // Kept per calling thread: a prompt's layers reuse it without faulting
  // fresh pages in for every projection.
  thread_local std::vector<std::uint32_t> packed;
  packed.resize(blocks * block_words);
  // The pointer is taken here because a lambda does not capture a thread_local: naming `packed`
  // inside the jobs would reach each worker's own vector.
  std::uint32_t* const pk = packed.data();

  pool.run_chunks(std::min(blocks, ComputePool::kMaxChunks), [&](std::size_t part, std::size_t parts) {
    for (std::size_t b = blocks * part / parts; b < blocks * (part + 1) / parts; ++b) {
      const std::size_t t0 = b * kGemmBf16Tokens;
      detail::gemm_bf16_pack_avx512(x + t0 * cols, cols, cols, std::min(kGemmBf16Tokens, n - t0), pk + b * block_words,
                                    false);
    }
  });

  const std::size_t groups = (blocks + kTaskBlocks - 1) / kTaskBlocks;
  const std::size_t tasks = groups * row_chunks;
  pool.run_chunks(std::min(tasks, ComputePool::kMaxChunks), [&](std::size_t part, std::size_t parts) {
    for (std::size_t task = tasks * part / parts; task < tasks * (part + 1) / parts; ++task) {
      // Groups vary fastest, so neighbouring tasks reuse the same weight rows: with 3 groups, task
      // 7 is group 1 of row chunk 2.
      const std::size_t g = task % groups;
      std::size_t chunk = task / groups;
      // Finds the set that owns the chunk by taking off the chunks of the sets before it; a set
      // without rows has none and is stepped over.
      const GemvRows* s = sets.data();
      while (chunk >= (s->rows + kTaskRows - 1) / kTaskRows) chunk -= (s++->rows + kTaskRows - 1) / kTaskRows;
      const std::size_t r0 = chunk * kTaskRows, r1 = std::min(s->rows, r0 + kTaskRows);
      const auto* w = static_cast<const std::uint16_t*>(s->weights);
      for (std::size_t b = g * kTaskBlocks; b < std::min(blocks, (g + 1) * kTaskBlocks); ++b) {
        const std::size_t t0 = b * kGemmBf16Tokens;
        // Each task writes its own rectangle of tokens and rows, so the threads need no lock on
        // the outputs.
        detail::gemm_bf16_block_avx512(pk + b * block_words, std::min(kGemmBf16Tokens, n - t0), w + r0 * cols, cols,
                                       cols, r1 - r0, s->out + t0 * s->rows + r0, s->rows, false);
      }
    }
  });
  return {};
}

void gemm_bf16_pack(const float* x, std::size_t ldx, std::size_t cols, std::size_t count, std::uint32_t* out,
                    bool split) {
  detail::gemm_bf16_pack_avx512(x, ldx, cols, count, out, split);
}

void gemm_bf16_block(const std::uint32_t* packed, std::size_t tokens, const std::uint16_t* w, std::size_t ldw,
                     std::size_t cols, std::size_t rows, float* out, std::size_t ldo, bool split) {
  detail::gemm_bf16_block_avx512(packed, tokens, w, ldw, cols, rows, out, ldo, split);
}

}  // namespace qx_slm::tensor
