/*
 * Checks each tensor kernel against a plain double-precision loop or against numpy, and repeats
 * the check for the instruction-set variants the CPU reports. Tests in the fixture hand a lambda
 * to its loop, which forces a variant and then runs the lambda, so the same inputs and bounds
 * apply to each. Numpy references travel as raw float32 files in a temporary directory: the script
 * writes them once, then the lambda reloads them per variant because several kernels overwrite
 * their input. The forced variant outlives the call that sets it, so teardown has to put the
 * default back before another test runs.
 */
#include "slm/tensor/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "dadid_testing/temp_dir.hpp"
#include "slm/tensor/convert.hpp"
#include "slm/tensor/tests/randoms.hpp"
#include "slm/tensor/tests/python.hpp"

using namespace qx_slm::tensor;
using dadid::testing::TempDir;

namespace {

using qx_slm::testing::randoms;

// Reads the whole file as packed native floats. Integer division drops a trailing partial value,
// and a file that cannot be opened gives an empty vector, which the size check in expect_close
// reports when it is used as a reference.
std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

// Same scheme for 16-bit patterns. The bytes are copied with memcpy because a char buffer may not
// be accessed as uint16_t directly.
std::vector<std::uint16_t> read_u16(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::uint16_t> v(s.size() / 2);
  std::memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

// Element-wise closeness scaled to the magnitude of the reference.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float rel, float abs,
                  const std::string& what) {
  // ASSERT needs a function returning void and leaves only this helper, so the caller goes on to
  // its next kernel after a mismatch.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The absolute part carries the check where the reference is near zero. With rel 1e-5, abs
    // 1e-6 and a reference of 2, the allowed error is 2.1e-5. A NaN result fails, since its
    // distance compares false.
    ASSERT_NEAR(got[i], want[i], abs + rel * std::fabs(want[i])) << what << " at " << i;
  }
}

// Runs the body once per variant this CPU has, restoring the best one after.
class PerIsa : public ::testing::Test {
 protected:
  void TearDown() override { (void)force_isa_for_testing(supported_isas().front()); }
  template <class F>
  void for_each_isa(F&& body) {
    // A fatal failure inside the body returns from the lambda only, so the remaining variants
    // still run, and the trace names the one that failed.
    for (Isa isa : supported_isas()) {
      ASSERT_TRUE(force_isa_for_testing(isa));
      // Confirms that the switch took effect; otherwise the body could pass while exercising
      // another variant.
      ASSERT_EQ(active_isa(), isa);
      SCOPED_TRACE(std::string(isa_name(isa)));
      body(isa);
    }
  }
};

}  // namespace

// Row counts that reach the eight-, four- and one-row passes; column counts
// that reach the even/odd register pairs, the one-register step after them
// and the scalar tail of every variant (and the masked tail of the bf16 dot
// product). Asked for bf16 input, the Avx512Bf16 variant rounds x to bf16
// (to nearest even) and must then be as exact as the others are with x as
// given; every other variant, and every exact call, ignores the request.
TEST_F(PerIsa, GemvMatchesANaiveLoopOnOddShapes) {
  ComputePool pool(3);
  for_each_isa([&](Isa isa) {
    // Taken whole, 17 rows are two passes of eight plus one, 5 are four plus one, 3 are three
    // single rows, and 66 are eight passes of eight plus two single rows.
    for (std::size_t rows : {1u, 3u, 5u, 17u, 66u}) {
      for (std::size_t cols : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 50u, 257u, 1000u, 1030u}) {
        // The seed differs for each shape, so every matrix has its own values yet is the same on
        // every run.
        auto w = randoms(rows * cols, static_cast<unsigned>(rows * 1000 + cols));
        auto x = randoms(cols, 99);
        std::vector<std::uint16_t> wb(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) wb[i] = f32_to_bf16(w[i]);
        std::vector<float> xr(x);
        if (isa == Isa::Avx512Bf16) {
          // The reference has to see the same rounded x as the kernel. For example 1.00390625 lies
          // midway between the bf16 values 1.0 and 1.0078125 and goes to 1.0, the one with the
          // even mantissa.
          for (auto& v : xr) v = bf16_to_f32(f32_to_bf16(v));
        }
        std::vector<float> want_f(rows), want_b(rows), want_r(rows), bound(rows);
        for (std::size_t r = 0; r < rows; ++r) {
          // Sums run in double so that the reference's own rounding is negligible next to the
          // float error being bounded.
          double sf = 0, sb = 0, sr = 0, sa = 0;
          for (std::size_t c = 0; c < cols; ++c) {
            sf += double(w[r * cols + c]) * x[c];
            sb += double(bf16_to_f32(wb[r * cols + c])) * x[c];
            sr += double(bf16_to_f32(wb[r * cols + c])) * xr[c];
            // Terms of both signs cancel, so the rounding error follows the sum of magnitudes and
            // not the result. Magnitudes adding up to 600 allow an error of 6.01e-4, even if the
            // row's result is near zero.
            sa += std::fabs(double(w[r * cols + c]) * x[c]);
          }
          want_f[r] = float(sf);
          want_b[r] = float(sb);
          want_r[r] = float(sr);
          bound[r] = float(sa * 1e-6 + 1e-6);
        }
        // NaN marks rows that were never written: it fails both the near and the equality checks.
        // It also exposes a kernel that adds to the output instead of overwriting it.
        std::vector<float> got_f(rows, NAN), got_b(rows, NAN), got_fr(rows, NAN), got_r(rows, NAN);
        // One call mixes f32 and bf16 weights over the same x, so the type has to be honoured per
        // set and not per call.
        GemvRows sets[] = {{w.data(), DType::F32, rows, got_f.data()}, {wb.data(), DType::BF16, rows, got_b.data()}};
        ASSERT_TRUE(gemv(sets, x.data(), cols, pool));
        GemvRows rounded[] = {{w.data(), DType::F32, rows, got_fr.data()},
                              {wb.data(), DType::BF16, rows, got_r.data()}};
        ASSERT_TRUE(gemv(rounded, x.data(), cols, GemvInput::Bf16, pool));
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_NEAR(got_f[r], want_f[r], bound[r]) << rows << "x" << cols << " row " << r;
          ASSERT_NEAR(got_b[r], want_b[r], bound[r]) << rows << "x" << cols << " row " << r;
          ASSERT_EQ(got_fr[r], got_f[r]) << "f32 weights stay exact: " << rows << "x" << cols << " row " << r;
          // On variants other than Avx512Bf16, xr is an unchanged copy of x, so want_r equals
          // want_b and this checks that the request is ignored.
          ASSERT_NEAR(got_r[r], want_r[r], bound[r]) << "bf16 input " << rows << "x" << cols << " row " << r;
        }
      }
    }
  });
}

// Attention's value sum: dims that hit the multi-register blocks, the
// single even/odd pairs, the one-register steps and the scalar tail of every
// variant.
TEST_F(PerIsa, WeightedRowsMatchANaiveSum) {
  for_each_isa([&](Isa) {
    for (std::size_t dim : {1u, 7u, 16u, 48u, 64u, 128u, 131u, 176u, 200u}) {
      // With n of 0 there is nothing to add, yet all dim outputs must still be written as zero
      // over the NaN fill.
      for (std::size_t n : {0u, 1u, 5u, 300u}) {
        auto v = randoms(n * dim, static_cast<unsigned>(dim * 7 + n));
        auto p = randoms(n, 5);
        std::vector<std::uint16_t> vb(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) vb[i] = f32_to_bf16(v[i]);
        std::vector<float> got_f(dim, NAN), got_b(dim, NAN);
        weighted_rows(v.data(), DType::F32, dim, p.data(), n, got_f.data());
        weighted_rows(vb.data(), DType::BF16, dim, p.data(), n, got_b.data());
        for (std::size_t d = 0; d < dim; ++d) {
          double sf = 0, sb = 0, sa = 0;
          for (std::size_t t = 0; t < n; ++t) {
            // Row t starts at t * dim, so each output element sums down a column, with p[t] as the
            // weight of the whole row.
            sf += double(p[t]) * v[t * dim + d];
            sb += double(p[t]) * bf16_to_f32(vb[t * dim + d]);
            sa += std::fabs(double(p[t]) * v[t * dim + d]);
          }
          const double bound = sa * 1e-6 + 1e-6;
          ASSERT_NEAR(got_f[d], sf, bound) << dim << " x " << n << " at " << d;
          ASSERT_NEAR(got_b[d], sb, bound) << dim << " x " << n << " at " << d;
        }
      }
    }
  });
}

// Demands equal values, not close ones: a row's result may not depend on which rows are computed
// beside it, on the pass that picks it up, or on the thread count. Fused and separate calls can
// group the same row differently.
TEST_F(PerIsa, FusedRowSetsEqualSeparateCalls) {
  // q/k/v-like set sharing one x: 2048, 1024 and 1024 rows are too big for
  // a test, so the same proportions at a smaller size, with an odd split.
  const std::size_t cols = 96;
  const std::size_t rows[] = {41, 13, 22};
  std::vector<std::vector<float>> w;
  for (int i = 0; i < 3; ++i) w.push_back(randoms(rows[i] * cols, 10 + i));
  auto x = randoms(cols, 5);
  // The 76 rows together do not divide by 7, and an even split in two would fall at row 38, inside
  // the first matrix of 41.
  for (std::size_t threads : {1u, 2u, 7u}) {
    ComputePool pool(threads);
    for_each_isa([&](Isa) {
      std::vector<std::vector<float>> fused(3), single(3);
      std::vector<GemvRows> sets;
      for (int i = 0; i < 3; ++i) {
        // The output vectors get their final size before their addresses go into sets; resizing
        // them later would leave those pointers dangling.
        fused[i].assign(rows[i], NAN);
        single[i].assign(rows[i], NAN);
        sets.push_back({w[i].data(), DType::F32, rows[i], fused[i].data()});
      }
      ASSERT_TRUE(gemv(sets, x.data(), cols, pool));
      for (int i = 0; i < 3; ++i) {
        GemvRows one[] = {{w[i].data(), DType::F32, rows[i], single[i].data()}};
        ASSERT_TRUE(gemv(one, x.data(), cols, pool));
        EXPECT_EQ(fused[i], single[i]) << "matrix " << i << " threads " << threads;
      }
    });
  }
  std::vector<float> out(1);
  GemvRows bad[] = {{w[0].data(), DType::F16, 1, out.data()}};
  // F16 weights are refused by the return value. One row and one output are enough, as only the
  // refusal is checked.
  EXPECT_FALSE(gemv(bad, x.data(), cols));
}

// numpy computes every kernel's reference from the same inputs in float64.
TEST_F(PerIsa, KernelsMatchNumpy) {
  TempDir dir;
  // The script's bf16_bits adds 0x7fff plus the lowest kept bit before dropping 16 bits, which
  // rounds ties to even: 0x3F808000 becomes 0x3F80, while 0x3F818000 becomes 0x3F82. The shape
  // constants in the script and in the calls below must be changed together.
  const char* script = R"PY(
import sys
import numpy as np
d = sys.argv[1]
rng = np.random.default_rng(11)
def save(name, a): np.asarray(a, dtype=np.float32).tofile(d + "/" + name)
def bf16_bits(a):
    b = a.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((b + 0x7fff + ((b >> 16) & 1)) >> 16).astype(np.uint16)
# gemv 37 x 1031
W = rng.standard_normal((37, 1031)).astype(np.float32); x = rng.standard_normal(1031).astype(np.float32)
save("gemv_w", W); save("gemv_x", x); save("gemv_y", W.astype(np.float64) @ x.astype(np.float64))
Wb = bf16_bits(W); Wb.tofile(d + "/gemv_wb")
Wbf = (Wb.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
save("gemv_yb", Wbf @ x.astype(np.float64))
xbf = (bf16_bits(x).astype(np.uint32) << 16).view(np.float32).astype(np.float64)
save("gemv_ybx", Wbf @ xbf)
# rms norm, 3 rows of 1027
X = rng.standard_normal((3, 1027)).astype(np.float32); g = rng.standard_normal(1027).astype(np.float32)
X64 = X.astype(np.float64)
save("rms_x", X); save("rms_g", g)
save("rms_y", X64 / np.sqrt((X64 ** 2).mean(axis=1, keepdims=True) + 1e-6) * g)
# layer norm, 3 rows of 771
X = (rng.standard_normal((3, 771)) * 3 + 2).astype(np.float32); b = rng.standard_normal(771).astype(np.float32)
g = rng.standard_normal(771).astype(np.float32); X64 = X.astype(np.float64)
mu = X64.mean(axis=1, keepdims=True); var = ((X64 - mu) ** 2).mean(axis=1, keepdims=True)
save("ln_x", X); save("ln_g", g); save("ln_b", b); save("ln_y", (X64 - mu) / np.sqrt(var + 1e-12) * g + b)
# softmax, 4 rows of 1001
X = (rng.standard_normal((4, 1001)) * 8).astype(np.float32); X64 = X.astype(np.float64)
E = np.exp(X64 - X64.max(axis=1, keepdims=True)); save("sm_x", X); save("sm_y", E / E.sum(axis=1, keepdims=True))
# silu * up, 1029
G = (rng.standard_normal(1029) * 6).astype(np.float32); U = rng.standard_normal(1029).astype(np.float32)
G64 = G.astype(np.float64); save("silu_g", G); save("silu_u", U); save("silu_y", G64 / (1 + np.exp(-G64)) * U)
# rope: 3 tokens x 2 heads x 64, positions 5.., theta 1e6, halves rotated
T, H, D, pos0, theta = 3, 2, 64, 5, 1e6
X = rng.standard_normal((T, H, D)).astype(np.float32); X64 = X.astype(np.float64)
inv = theta ** (-np.arange(0, D, 2) / D); ang = (pos0 + np.arange(T))[:, None] * inv[None, :]
cos = np.concatenate([np.cos(ang)] * 2, axis=1)[:, None, :]; sin = np.concatenate([np.sin(ang)] * 2, axis=1)[:, None, :]
rot = np.concatenate([-X64[..., D // 2:], X64[..., :D // 2]], axis=-1)
save("rope_x", X); save("rope_y", X64 * cos + rot * sin)
)PY";
  qx_slm::testing::run_python(script, {dir.path().string()});
  // Loads from disk at each use, so a variant never starts from data that an in-place kernel has
  // already overwritten.
  auto f = [&](const char* n) { return read_f32(dir / n); };
  for_each_isa([&](Isa isa) {
    {
      auto w = f("gemv_w"), x = f("gemv_x");
      auto wb = read_u16(dir / "gemv_wb");
      std::vector<float> y(37), yb(37);
      GemvRows sets[] = {{w.data(), DType::F32, 37, y.data()}, {wb.data(), DType::BF16, 37, yb.data()}};
      ASSERT_TRUE(gemv(sets, x.data(), 1031));
      // A row sums 1031 products of unit normals: the result is typically around 32 while the
      // magnitudes add up to about 656, hence looser limits than for the other kernels.
      expect_close(y, f("gemv_y"), 1e-4f, 2e-4f, "gemv f32");
      expect_close(yb, f("gemv_yb"), 1e-4f, 2e-4f, "gemv bf16");
      // The bf16 dot product takes x rounded to bf16 as well.
      GemvRows rounded[] = {{wb.data(), DType::BF16, 37, yb.data()}};
      ASSERT_TRUE(gemv(rounded, x.data(), 1031, GemvInput::Bf16));
      // Only the Avx512Bf16 variant rounds x, so only it is held to the reference made from
      // rounded x.
      expect_close(yb, f(isa == Isa::Avx512Bf16 ? "gemv_ybx" : "gemv_yb"), 1e-4f, 2e-4f, "gemv bf16 input");
    }
    {
      auto x = f("rms_x"), g = f("rms_g");
      std::vector<float> y(x.size());
      // Each row is divided by the root of its mean square plus epsilon, then scaled by g. A row
      // of 3 and 4 has mean square 12.5 and becomes about 0.849 and 1.131 before scaling.
      rms_norm(y.data(), x.data(), g.data(), 3, 1027, 1e-6f);
      expect_close(y, f("rms_y"), 1e-5f, 1e-6f, "rms_norm");
      // Has to come after the separate-output call, because it destroys the x that call reads.
      rms_norm(x.data(), x.data(), g.data(), 3, 1027, 1e-6f);  // in place
      expect_close(x, f("rms_y"), 1e-5f, 1e-6f, "rms_norm in place");
    }
    {
      auto x = f("ln_x"), g = f("ln_g"), b = f("ln_b");
      std::vector<float> y(x.size());
      // The reference variance divides by the row length, not the length minus one, and the bias
      // is added after scaling. The inputs have mean 2 and deviation 3, so skipping the centring
      // would show.
      layer_norm(y.data(), x.data(), g.data(), b.data(), 3, 771, 1e-12f);
      expect_close(y, f("ln_y"), 1e-5f, 1e-5f, "layer_norm");
    }
    {
      auto x = f("sm_x");
      softmax(x.data(), 4, 1001);
      // The absolute limit is tiny because many weights are: an entry 20 below its row's maximum
      // is only about 2e-9 of the top weight.
      expect_close(x, f("sm_y"), 1e-5f, 1e-9f, "softmax");
    }
    {
      auto g = f("silu_g"), u = f("silu_u");
      std::vector<float> y(g.size());
      // Computes g / (1 + exp(-g)) * u per element; g = 2 and u = 3 give about 5.285.
      silu_mul(y.data(), g.data(), u.data(), g.size());
      expect_close(y, f("silu_y"), 1e-5f, 1e-7f, "silu_mul");
    }
    {
      auto x = f("rope_x");
      // Element i of a head is rotated with element i + 32, not with its neighbour. At position 5
      // the first pair turns by 5 radians: element 0 becomes x0 * cos 5 - x32 * sin 5.
      rope(x.data(), 3, 2, 64, 5, 1e6);
      expect_close(x, f("rope_y"), 1e-5f, 1e-6f, "rope");
    }
  });
}

// The raw read must touch every byte it is given: its result is the sum of
// the 64-bit words, whatever the split over threads, streams and tails.
TEST_F(PerIsa, ReadBytesSumsEveryWord) {
  std::vector<std::uint64_t> words(8 * 1500);
  std::mt19937_64 rng(7);
  for (auto& w : words) w = rng();
  for (std::size_t threads : {1u, 3u}) {
    ComputePool pool(threads);
    for_each_isa([&](Isa) {
      for (std::size_t lines : {0u, 1u, 7u, 16u, 17u, 33u, 1500u}) {
        std::uint64_t want = 0;
        // Unsigned addition wraps modulo 2^64 and does not depend on order, so every split of the
        // work has to give exactly this sum.
        for (std::size_t i = 0; i < lines * 8; ++i) want += words[i];
        for (ReadWay way : kReadWays) {
          EXPECT_EQ(read_bytes(words.data(), lines * 64, way, pool), want)
              << lines << " lines, " << threads << " threads, " << read_way_name(way);
        }
      }
    });
  }
}

TEST_F(PerIsa, HalfWideningMatchesTheScalarConversion) {
  std::vector<std::uint16_t> all(65536 + 5);
  // 7919 is odd, so the first 65536 products modulo 65536 hit every 16-bit pattern once. The five
  // extra entries make the length odd and leave a tail.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i * 7919u);
  for_each_isa([&](Isa) {
    for (std::size_t n : {all.size(), std::size_t{13}, std::size_t{0}}) {
      std::vector<float> a(n, 1), b(n, 1);
      f16_to_f32(all.data(), a.data(), n);
      bf16_to_f32(all.data(), b.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        float fa = f16_to_f32(all[i]), fb = ::qx_slm::tensor::bf16_to_f32(all[i]);
        // Comparing bits tells -0 from +0. Half NaNs may differ in payload, but bf16 is the upper
        // half of a float, so widening must keep even NaN bits.
        ASSERT_TRUE(std::memcmp(&a[i], &fa, 4) == 0 || (std::isnan(a[i]) && std::isnan(fa))) << i;
        ASSERT_TRUE(std::memcmp(&b[i], &fb, 4) == 0) << i;
      }
    }
  });
}

TEST_F(PerIsa, SoftmaxAndSiluStayFiniteAtTheExtremes) {
  for_each_isa([&](Isa) {
    std::vector<float> x = {1000.0f, -1000.0f, 0.0f, 999.0f, -INFINITY, 88.0f, -88.0f, 1000.0f, 5.0f, 6.0f,
                            7.0f,    8.0f,     9.0f, 10.0f, 11.0f,     12.0f, 13.0f};
    // exp(1000) overflows a float, so the maximum has to be subtracted first. The two entries of
    // 1000 and the one of 999 then weigh 1, 1 and 0.368, giving about 0.422, 0.422 and 0.155.
    softmax(x.data(), 1, x.size());
    float sum = 0;
    for (float v : x) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(v, 0.0f);
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_NEAR(x[0], x[7], 1e-7f);
    // Minus infinity must give exactly zero, as a masked entry would need.
    EXPECT_EQ(x[4], 0.0f);
    std::vector<float> g(17, -200.0f), u(17, 1.0f), y(17);
    // A lone large value among -200s checks that elements do not affect each other. For the rest
    // exp(200) is beyond float range, and the result must still come out near zero.
    g[3] = 200.0f;
    silu_mul(y.data(), g.data(), u.data(), g.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_TRUE(std::isfinite(y[i])) << i;
      EXPECT_NEAR(y[i], i == 3 ? 200.0f : 0.0f, 1e-3f) << i;
    }
  });
}

TEST(KernelsTest, SgemmMatchesANaiveProduct) {
  const std::size_t m = 5, n = 7, k = 3;
  auto a = randoms(m * k, 1), b = randoms(k * n, 2);
  std::vector<float> c(m * n, 1.0f);
  // Starting from ones with a beta of 1 shows that C is added to, giving 2AB + 1. The leading
  // dimensions are the row lengths: k for A, n for B and C.
  ASSERT_TRUE(sgemm(false, false, m, n, k, 2.0f, a.data(), k, b.data(), n, 1.0f, c.data(), n));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float want = 1.0f;
      for (std::size_t p = 0; p < k; ++p) want += 2.0f * a[i * k + p] * b[p * n + j];
      EXPECT_NEAR(c[i * n + j], want, 1e-5f);
    }
  }
  // op(A) = Aᵀ with A stored k×m.
  std::vector<float> at(k * m), c2(m * n, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    // Transposes by hand: row 1, column 2 of A moves from index 5 to index 11.
    for (std::size_t p = 0; p < k; ++p) at[p * m + i] = a[i * k + p];
  }
  // A beta of 0 drops the old C, so the result is 2AB, exactly one less than the first product up
  // to rounding. The stored matrix now has rows of length m.
  ASSERT_TRUE(sgemm(true, false, m, n, k, 2.0f, at.data(), m, b.data(), n, 0.0f, c2.data(), n));
  for (std::size_t i = 0; i < m * n; ++i) EXPECT_NEAR(c2[i], c[i] - 1.0f, 1e-5f);
}
