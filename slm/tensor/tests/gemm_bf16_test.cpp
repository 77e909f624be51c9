#include "slm/tensor/gemm_bf16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "slm/tensor/convert.hpp"
#include "slm/tensor/tests/randoms.hpp"

using namespace qx_slm::tensor;

namespace {

using qx_slm::testing::randoms;

std::vector<std::uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = f32_to_bf16(v[i]);
  return out;
}

class GemmBf16 : public ::testing::Test {
 protected:
  void TearDown() override { (void)force_isa_for_testing(supported_isas().front()); }
  // Where the CPU has no bf16 dot product the kernel must refuse (callers
  // then take BLAS) rather than run an instruction the CPU lacks.
  static bool kernel_or_refusal() {
    if (gemm_bf16_supported()) return true;
    std::vector<float> x(4, 1.0f), y(4);
    const std::vector<std::uint16_t> w(4, f32_to_bf16(1.0f));
    GemvRows b{w.data(), DType::BF16, 2, y.data()};
    const auto r = gemm_bf16(std::span(&b, 1), x.data(), 2, 2);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "this CPU has no bfloat16 dot product kernel");
    }
    return false;
  }
};

}  // namespace

// Shapes that reach every row-tile size, token blocks cut short, several
// blocks per claim, odd column counts (the last column alone) and sets of
// different heights sharing one x. The reference rounds x to bf16 as the
// kernel does and sums in double: only the f32 summation may differ.
TEST_F(GemmBf16, MatchesTheRoundedProductOnOddShapes) {
  if (!kernel_or_refusal()) return;
  struct Case {
    std::size_t n, cols;
    std::vector<std::size_t> rows;
  };
  const std::vector<Case> cases{{1, 1, {1}},       {3, 7, {13, 1}},      {31, 2, {12, 11}},
                                {33, 64, {25}},    {70, 129, {100, 7}},  {129, 40, {96, 97, 5}},
                                {200, 1030, {24}}, {2, 3072, {3, 200}}};
  for (std::size_t threads : {1u, 3u}) {
    ComputePool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.n) + " tokens, " + std::to_string(c.cols) + " cols, " +
                   std::to_string(threads) + " threads");
      const auto x = randoms(c.n * c.cols, static_cast<unsigned>(c.n * 31 + c.cols));
      std::vector<std::vector<std::uint16_t>> w;
      std::vector<std::vector<float>> got;
      std::vector<GemvRows> sets;
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        w.push_back(to_bf16(randoms(c.rows[i] * c.cols, static_cast<unsigned>(7 + i))));
        got.emplace_back(c.n * c.rows[i], NAN);
      }
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        sets.push_back({w[i].data(), DType::BF16, c.rows[i], got[i].data()});
      }
      ASSERT_TRUE(gemm_bf16(sets, x.data(), c.n, c.cols, pool));
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        for (std::size_t t = 0; t < c.n; ++t) {
          for (std::size_t r = 0; r < c.rows[i]; ++r) {
            double sum = 0, mag = 0;
            for (std::size_t k = 0; k < c.cols; ++k) {
              const double p = double(bf16_to_f32(f32_to_bf16(x[t * c.cols + k]))) *
                               bf16_to_f32(w[i][r * c.cols + k]);
              sum += p;
              mag += std::fabs(p);
            }
            ASSERT_NEAR(got[i][t * c.rows[i] + r], sum, 1e-6 * mag + 1e-30)
                << "set " << i << " token " << t << " row " << r;
          }
        }
      }
    }
  }
}

// Each output is one tile's sum in a fixed order: the thread count cannot
// change a bit of it.
TEST_F(GemmBf16, ThreadCountDoesNotChangeTheResult) {
  if (!kernel_or_refusal()) return;
  const std::size_t n = 300, cols = 256, rows = 200;
  const auto x = randoms(n * cols, 1);
  const auto w = to_bf16(randoms(rows * cols, 2));
  std::vector<float> one(n * rows), many(n * rows);
  ComputePool p1(1), p4(4);
  GemvRows s1{w.data(), DType::BF16, rows, one.data()}, s4{w.data(), DType::BF16, rows, many.data()};
  ASSERT_TRUE(gemm_bf16(std::span(&s1, 1), x.data(), n, cols, p1));
  ASSERT_TRUE(gemm_bf16(std::span(&s4, 1), x.data(), n, cols, p4));
  EXPECT_EQ(one, many);
}

TEST_F(GemmBf16, RefusesF32WeightsAndOtherVariants) {
  std::vector<float> w(4, 1.0f), x(4, 1.0f), y(4);
  GemvRows f32{w.data(), DType::F32, 2, y.data()};
  EXPECT_FALSE(gemm_bf16(std::span(&f32, 1), x.data(), 2, 2));
  // Forced to another variant the kernel is off, so callers take BLAS.
  for (Isa isa : supported_isas()) {
    if (isa == Isa::Avx512Bf16) continue;
    ASSERT_TRUE(force_isa_for_testing(isa));
    EXPECT_FALSE(gemm_bf16_supported()) << isa_name(isa);
    const std::vector<std::uint16_t> wb(4, f32_to_bf16(1.0f));
    GemvRows b{wb.data(), DType::BF16, 2, y.data()};
    EXPECT_FALSE(gemm_bf16(std::span(&b, 1), x.data(), 2, 2));
  }
}

// The pieces attention drives itself, on strided rows (a head's queries in
// a row of all heads, a prefix of a longer value row): split in hi + lo,
// the products carry x nearly in full, where one rounding leaves errors
// hundreds of times larger.
TEST_F(GemmBf16, SplitBlocksOnStridedRowsKeepTheActivations) {
  if (!kernel_or_refusal()) return;
  const std::size_t tokens = 19, cols = 37, ldx = 50, rows = 15, ldw = 41, ldo = 20;
  const auto x = randoms(tokens * ldx, 5);
  const auto w = to_bf16(randoms(rows * ldw, 6));
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "rounded once");
    std::vector<std::uint32_t> packed(gemm_bf16_packed_words(cols, split));
    std::vector<float> out(tokens * ldo, NAN);
    gemm_bf16_pack(x.data(), ldx, cols, tokens, packed.data(), split);
    gemm_bf16_block(packed.data(), tokens, w.data(), ldw, cols, rows, out.data(), ldo, split);
    double worst = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
      for (std::size_t r = 0; r < rows; ++r) {
        double sum = 0, mag = 0;
        for (std::size_t k = 0; k < cols; ++k) {
          const double p = double(x[t * ldx + k]) * bf16_to_f32(w[r * ldw + k]);
          sum += p;
          mag += std::fabs(p);
        }
        worst = std::max(worst, std::fabs(out[t * ldo + r] - sum) / mag);
      }
      for (std::size_t r = rows; r < ldo; ++r) ASSERT_TRUE(std::isnan(out[t * ldo + r])) << "wrote past the rows";
    }
    if (split) {
      EXPECT_LT(worst, 2e-5);
    } else {
      EXPECT_GT(worst, 1e-4);  // one rounding of x: about 2^-9 per product
      EXPECT_LT(worst, 1e-2);
    }
  }
}
