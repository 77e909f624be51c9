/*
 * Chooses an instruction-set variant on first use and sends the vector kernels through that
 * variant's function table. The choice lives in g_isa, which the entry points read through
 * current(), so forcing another variant affects later calls. gemv and read_bytes split their work
 * over the compute pool; the norms, softmax, silu_mul and rope loop on the calling thread, and
 * sgemm hands over to BLAS.
 */
#include "slm/tensor/kernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <string>

#include "slm/tensor/blas.hpp"
#include "slm/tensor/kernel_table.hpp"

namespace qx_slm::tensor {

namespace {

// Each level also demands what the lower ones need, so a CPU that passes one passes those below
// it.
bool cpu_has(Isa isa) {
  switch (isa) {
    case Isa::Avx512Bf16:
      return cpu_has(Isa::Avx512) && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512bf16");
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    case Isa::Scalar:
      return true;
  }
  return false;
}

// Both AVX-512 variants share a table; the bfloat16 dot product kernel is picked separately in
// gemv.
const detail::KernelTable& table_of(Isa isa) {
  switch (isa) {
    case Isa::Avx512Bf16:
    case Isa::Avx512: return detail::avx512_kernels();
    case Isa::Avx2: return detail::avx2_kernels();
    case Isa::Scalar: break;
  }
  return detail::scalar_kernels();
}

Isa best_isa() {
  __builtin_cpu_init();
  for (Isa isa : {Isa::Avx512Bf16, Isa::Avx512, Isa::Avx2}) {
    if (cpu_has(isa)) return isa;
  }
  return Isa::Scalar;
}

// -1 until a variant is chosen; after that, the Isa value.
std::atomic<int> g_isa{-1};

// Threads racing through the first call detect the same CPU and store the same value, so no lock
// is needed. Relaxed order suffices because no other data is published through g_isa.
Isa current() {
  int v = g_isa.load(std::memory_order_relaxed);
  if (v < 0) {
    v = static_cast<int>(best_isa());
    g_isa.store(v, std::memory_order_relaxed);
  }
  return static_cast<Isa>(v);
}

const detail::KernelTable& k() { return table_of(current()); }

// Rows per slice are a multiple of this, so the eight-row kernels see few
// tails at slice edges.
constexpr std::size_t kRowGrain = 8;
constexpr std::size_t kChunksPerThread = 8;

// Start of chunk `i` of `n` over `grains`: chunks shrink from about 2/n of
// the rows to about 1/n² of them, so the last ones claimed are small and
// the threads finish a GEMV nearly together (equal chunks left one thread
// waiting up to a whole chunk at the end of every GEMV, about a tenth of a
// decoding step at two threads).
std::size_t shrinking_bound(std::size_t grains, std::size_t i, std::size_t n) {
  // The share still left is squared: 100 grains in 4 chunks start at 0, 44, 75 and 94, giving
  // sizes 44, 31, 19 and 6. At i == n nothing is left and the bound is exactly `grains`, so the
  // chunks cover every grain without gaps.
  const double left = static_cast<double>(n - i) / static_cast<double>(n);
  return grains - static_cast<std::size_t>(static_cast<double>(grains) * left * left);
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx512Bf16: return "avx512bf16";
    case Isa::Avx512: return "avx512";
    case Isa::Avx2: return "avx2";
    case Isa::Scalar: return "scalar";
  }
  return "?";
}

std::vector<Isa> supported_isas() {
  __builtin_cpu_init();
  std::vector<Isa> out;
  for (Isa isa : {Isa::Avx512Bf16, Isa::Avx512, Isa::Avx2, Isa::Scalar}) {
    if (cpu_has(isa)) out.push_back(isa);
  }
  return out;
}

Isa active_isa() { return current(); }

Result<void> force_isa_for_testing(Isa isa) {
  __builtin_cpu_init();
  // A refused variant leaves the current choice in place.
  if (!cpu_has(isa)) return std::unexpected(Error("this CPU cannot run the " + std::string(isa_name(isa)) + " kernels"));
  g_isa.store(static_cast<int>(isa), std::memory_order_relaxed);
  return {};
}

Result<void> gemv(std::span<const GemvRows> sets, const float* x, std::size_t cols, ComputePool& pool) {
  return gemv(sets, x, cols, GemvInput::Exact, pool);
}

Result<void> gemv(std::span<const GemvRows> sets, const float* x, std::size_t cols, GemvInput input,
                  ComputePool& pool) {
  std::size_t total = 0;
  // Every set is checked before any work starts, so an error leaves all outputs untouched.
  for (const auto& s : sets) {
    if (s.dtype != DType::F32 && s.dtype != DType::BF16) {
      return std::unexpected(Error("gemv takes F32 or BF16 weights, not " + std::string(dtype_name(s.dtype))));
    }
    total += s.rows;
  }
  if (total == 0) return {};
  const detail::KernelTable& kt = k();
  // Rounding x needs both the caller's consent and the bfloat16 variant being active; otherwise
  // the table's kernel keeps x in f32.
  const auto gemv_bf16 = input == GemvInput::Bf16 && current() == Isa::Avx512Bf16 ? detail::gemv_bf16_rounded_x
                                                                                   : kt.gemv_bf16;
  // Several chunks per thread, so threads that run take over the share of
  // one the system has descheduled.
  const std::size_t grains = (total + kRowGrain - 1) / kRowGrain;
  const std::size_t chunks = std::min(grains, pool.threads() * kChunksPerThread);
  pool.run_chunks(chunks, [&](std::size_t part, std::size_t parts) {
    // The combined rows in `parts` shrinking slices of whole grains.
    const std::size_t g0 = shrinking_bound(grains, part, parts), g1 = shrinking_bound(grains, part + 1, parts);
    // The last grain may be partial, so bounds are clamped: 20 rows make 3 grains, whose end at 24
    // becomes 20. A slice can also be empty, as the last of 16 grains in 16 parts is, and then no
    // set overlaps it.
    std::size_t lo = std::min(total, g0 * kRowGrain), hi = std::min(total, g1 * kRowGrain);
    std::size_t base = 0;
    for (const auto& s : sets) {
      // The sets are treated as one long run of rows, with `base` the first row of the current
      // set. For sets of 10 and 20 rows, the slice 8 to 24 covers rows 8 to 10 of the first and 0
      // to 14 of the second. The kernel gets the set's own row numbers and unshifted pointers.
      std::size_t r0 = std::max(lo, base), r1 = std::min(hi, base + s.rows);
      if (r0 < r1) {
        if (s.dtype == DType::F32) {
          kt.gemv_f32(static_cast<const float*>(s.weights), cols, x, s.out, r0 - base, r1 - base);
        } else {
          gemv_bf16(static_cast<const std::uint16_t*>(s.weights), cols, x, s.out, r0 - base, r1 - base);
        }
      }
      base += s.rows;
    }
  });
  return {};
}

// Any dtype other than F32 is read as bfloat16, so callers must pass one of these two.
void weighted_rows(const void* v, DType dtype, std::size_t dim, const float* p, std::size_t n, float* out) {
  if (dtype == DType::F32) {
    k().weighted_rows_f32(static_cast<const float*>(v), dim, p, n, out);
  } else {
    k().weighted_rows_bf16(static_cast<const std::uint16_t*>(v), dim, p, n, out);
  }
}

void rms_norm(float* out, const float* x, const float* weight, std::size_t rows, std::size_t dim, float eps) {
  const auto& kt = k();
  for (std::size_t r = 0; r < rows; ++r) kt.rms_norm(out + r * dim, x + r * dim, weight, dim, eps);
}

void layer_norm(float* out, const float* x, const float* gamma, const float* beta, std::size_t rows,
                std::size_t dim, float eps) {
  const auto& kt = k();
  for (std::size_t r = 0; r < rows; ++r) kt.layer_norm(out + r * dim, x + r * dim, gamma, beta, dim, eps);
}

// Works in place, each row of n values on its own.
void softmax(float* x, std::size_t rows, std::size_t n) {
  const auto& kt = k();
  for (std::size_t r = 0; r < rows; ++r) kt.softmax(x + r * n, n);
}

void silu_mul(float* out, const float* gate, const float* up, std::size_t n) { k().silu_mul(out, gate, up, n); }

// Rotates element i of each head together with element i + half, in place, by pos · theta^(-2i /
// head_dim). With head_dim 4, theta 10000 and position 3, the angles are 3 and 0.03. pos0 is the
// position of the first token in x. Angles are computed in double, and their sines and cosines are
// shared by all heads of a token.
void rope(float* x, std::size_t tokens, std::size_t heads, std::size_t head_dim, std::size_t pos0, double theta) {
  std::size_t half = head_dim / 2;
  std::vector<float> cs(half), sn(half);
  for (std::size_t t = 0; t < tokens; ++t) {
    double pos = static_cast<double>(pos0 + t);
    for (std::size_t i = 0; i < half; ++i) {
      double angle = pos * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(head_dim));
      cs[i] = static_cast<float>(std::cos(angle));
      sn[i] = static_cast<float>(std::sin(angle));
    }
    for (std::size_t h = 0; h < heads; ++h) {
      float* v = x + (t * heads + h) * head_dim;
      for (std::size_t i = 0; i < half; ++i) {
        // Both values are read first, since the second result needs the old v[i].
        float a = v[i], b = v[i + half];
        v[i] = a * cs[i] - b * sn[i];
        v[i + half] = b * cs[i] + a * sn[i];
      }
    }
  }
}

void bf16_to_f32(const std::uint16_t* src, float* dst, std::size_t n) { k().bf16_to_f32(src, dst, n); }
void f16_to_f32(const std::uint16_t* src, float* dst, std::size_t n) { k().f16_to_f32(src, dst, n); }

std::string_view read_way_name(ReadWay way) {
  switch (way) {
    case ReadWay::Pieces: return "pieces";
    case ReadWay::NarrowPieces: return "narrow_pieces";
    case ReadWay::NarrowSlices: return "narrow_slices";
  }
  return "?";
}

std::uint64_t read_bytes(const void* p, std::size_t bytes, ReadWay way, ComputePool& pool) {
  // The narrow ways use the AVX2 table even when a wider variant is active; without AVX2 they fall
  // back to the active one.
  const auto& kt = way == ReadWay::Pieces || !cpu_has(Isa::Avx2) ? k() : table_of(Isa::Avx2);
  // Only whole 64-byte blocks are read: a shorter tail is left out, and under 64 bytes the result
  // is 0.
  std::size_t blocks = bytes / 64;
  if (blocks == 0) return 0;
  // Pieces of about 1 MB taken in address order, so the threads read near
  // one another as a GEMV's threads do; many pieces also let the running
  // threads take a descheduled one's share.
  constexpr std::size_t kLinesPerChunk = (std::size_t{1} << 20) / 64;
  // NarrowSlices gives each thread one slice. The other ways round to the nearest megabyte, so 2.6
  // MB makes 3 chunks, with at least one and at most kMaxChunks.
  const std::size_t chunks =
      way == ReadWay::NarrowSlices
          ? std::min(blocks, pool.threads())
          : std::min(ComputePool::kMaxChunks, std::max<std::size_t>(1, (blocks + kLinesPerChunk / 2) / kLinesPerChunk));
  // Unsigned addition wraps and commutes, so the order in which chunks finish does not change the
  // sum.
  std::atomic<std::uint64_t> sum{0};
  pool.run_chunks(chunks, [&](std::size_t part, std::size_t n) {
    std::size_t b0 = blocks * part / n, b1 = blocks * (part + 1) / n;
    sum.fetch_add(kt.read_bytes(static_cast<const char*>(p) + b0 * 64, (b1 - b0) * 64), std::memory_order_relaxed);
  });
  return sum.load();
}

Result<void> sgemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k_, float alpha,
                   const float* a, std::size_t lda, const float* b, std::size_t ldb, float beta, float* c,
                   std::size_t ldc) {
  if (ComputePool::on_worker_thread()) return std::unexpected(Error("sgemm called from a compute pool worker"));
  // Sizes are checked before the casts to blasint, which could not hold larger values where it is
  // a 32-bit int.
  for (std::size_t v : {m, n, k_, lda, ldb, ldc}) {
    if (v > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error("matrix dimension too large for BLAS"));
  }
  // An empty result needs no BLAS. k_ == 0 still goes through, because c must then be scaled by
  // beta.
  if (m == 0 || n == 0) return {};
  if (auto ready = blas_ready(); !ready) return ready;
  cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k_), alpha, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
  return {};
}

}  // namespace qx_slm::tensor
