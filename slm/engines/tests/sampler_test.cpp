// Draws against the distribution each sampling mode promises (chi-square),
// and the repeat penalty.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>

#include "slm/engines/sampler.hpp"

namespace qx_slm::engines {
namespace {

// Ids are positions in this list. Id 0 has the largest logit, and id 7 (0.9) sits out of order,
// ranking fourth between ids 2 and 3, so a cut made by id instead of by rank gives the wrong set:
// the five most probable are 0, 1, 2, 7 and 3.
const std::vector<float> kLogits = {2.0f, 1.5f, 1.0f, 0.7f, 0.2f, -0.5f, -1.0f, 0.9f};

// softmax(logits / t), cut to the k most probable, then to the nucleus p
// (the token crossing p kept), renormalised; computed in double.
std::vector<double> expected(double t, std::optional<std::size_t> k, std::optional<double> p) {
  const std::size_t n = kLogits.size();
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = std::exp(kLogits[i] / t);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return w[a] > w[b]; });
  std::vector<bool> keep(n, true);
  if (k) {
    // A k at or above the vocabulary size leaves this loop nothing to do, so k = 50 keeps all
    // eight ids.
    for (std::size_t r = *k; r < n; ++r) keep[order[r]] = false;
  }
  if (p && *p > 0 && *p < 1) {
    double total = 0, cum = 0;
    // The total covers just what top-k kept, so p is a share of the survivors' mass and not of the
    // whole vocabulary's.
    for (std::size_t i = 0; i < n; ++i) total += keep[i] ? w[i] : 0;
    bool reached = false;
    for (auto i : order) {
      if (!keep[i]) continue;
      // The flag is tested before this token's weight is added, so the token that crosses p stays
      // and the cut starts at the next one. With t = 1 and p = 0.7 the total is about 21.26 and
      // the target 14.88; the running sum goes 7.39, 11.87, 14.59, 17.05, so ids 0, 1, 2 and 7 are
      // kept.
      if (reached) keep[i] = false;
      cum += w[i];
      if (cum >= *p * total) reached = true;
    }
  }
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += keep[i] ? w[i] : 0;
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = keep[i] ? w[i] / s : 0;
  return out;
}

TEST(SamplerTest, DrawsFollowEachModesDistribution) {
  struct Case {
    const char* name;
    double t;
    std::optional<std::size_t> k;
    std::optional<double> p;
    SamplingKind kind;
  };
  const std::vector<Case> cases = {
      {"all", 0.8, std::nullopt, std::nullopt, SamplingKind::All},
      {"top_p 1 is all", 1.3, std::nullopt, 1.0, SamplingKind::All},
      {"top_p 0 is all", 1.0, std::nullopt, 0.0, SamplingKind::All},
      {"top_k", 1.0, 3, std::nullopt, SamplingKind::TopK},
      {"top_k over the vocabulary", 1.0, 50, std::nullopt, SamplingKind::TopK},
      {"top_p", 1.0, std::nullopt, 0.7, SamplingKind::TopP},
      {"top_k then top_p", 0.7, 5, 0.6, SamplingKind::TopKTopP},
  };
  constexpr int kDraws = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateParams params;
    params.temperature = c.t;
    params.top_k = c.k;
    params.top_p = c.p;
    // A fixed seed gives the same draws on each run, so the chi-square bound cannot fail now and
    // then by chance.
    params.seed = 42;
    auto s = Sampler::create(params);
    ASSERT_TRUE(s);
    // The kind follows the parameters, not their effect: top_k 50 keeps every id here and still
    // reports TopK, while top_p of 0 or 1 reports All.
    EXPECT_EQ(s->kind(), c.kind);
    std::vector<int> counts(kLogits.size(), 0);
    for (int i = 0; i < kDraws; ++i) {
      auto id = s->sample(kLogits);
      ASSERT_TRUE(id);
      ++counts.at(*id);
    }
    const auto want = expected(c.t, c.k, c.p);
    double chi2 = 0;
    // The counts must add up to kDraws, which takes away one degree of freedom: eight kept ids
    // give 7, top_k 3 gives 2.
    int df = -1;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // An id that was cut has no expected count to divide by, and a single draw of it is already
      // wrong.
      if (want[i] == 0) {
        EXPECT_EQ(counts[i], 0) << "id " << i << " is outside the kept set";
        continue;
      }
      const double e = want[i] * kDraws;
      chi2 += (counts[i] - e) * (counts[i] - e) / e;
      ++df;
    }
    // The 0.999 quantile of chi-square for up to 7 degrees of freedom is
    // below 24.4; a wrong distribution lands far beyond it at 40,000 draws.
    EXPECT_LT(chi2, 24.4) << "df " << df;
  }
}

TEST(SamplerTest, GreedySeedsAndErrors) {
  GenerateParams g;
  // These values are errors once a temperature above 0 is set; greedy must accept them because it
  // never uses them.
  g.top_k = 0;
  g.top_p = std::nan("");
  g.seed = 5;
  // An unset, a zero and a negative temperature all select greedy, which then returns id 0, the
  // largest logit.
  for (std::optional<double> t : {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-1.0}}) {
    g.temperature = t;
    auto s = Sampler::create(g);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->kind(), SamplingKind::Greedy);
    EXPECT_EQ(*s->sample(kLogits), 0u);
  }
  // The same seed repeats its draws; another seed gives another sequence.
  auto run = [](std::uint64_t seed) {
    GenerateParams p;
    p.temperature = 1.0;
    p.seed = seed;
    auto s = Sampler::create(p);
    std::vector<std::uint32_t> ids;
    // Each run builds its own sampler, so the draws start from the seed; 64 of them make a chance
    // match between two seeds negligible.
    for (int i = 0; i < 64; ++i) ids.push_back(*s->sample(kLogits));
    return ids;
  };
  EXPECT_EQ(run(3), run(3));
  EXPECT_NE(run(3), run(4));

  GenerateParams p;
  p.temperature = 1.0;
  auto s = Sampler::create(p);
  std::vector<float> bad = kLogits;
  // Creating the sampler cannot see the logits, so the failure has to come from the draw, and one
  // NaN among good values is enough.
  bad[2] = NAN;
  auto r = s->sample(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the model produced a non-finite logit");
}

TEST(SamplerTest, RepeatPenalty) {
  struct Case {
    const char* name;
    float penalty;
    std::vector<std::uint32_t> window;
    std::vector<float> want;
  };
  const std::vector<float> logits = {2.0f, -2.0f, 0.0f, 4.0f};
  const std::vector<Case> cases = {
      {"positive divided, negative multiplied, once per id", 2.0f, {0, 1, 0, 1, 2}, {1.0f, -4.0f, 0.0f, 4.0f}},
      {"penalty 1 changes nothing", 1.0f, {0, 1, 2, 3}, {2.0f, -2.0f, 0.0f, 4.0f}},
      {"empty window", 2.0f, {}, {2.0f, -2.0f, 0.0f, 4.0f}},
      {"ids past the logits are skipped", 2.0f, {3, 99}, {2.0f, -2.0f, 0.0f, 2.0f}},
      {"a penalty below 1 favours", 0.5f, {0, 1}, {4.0f, -1.0f, 0.0f, 4.0f}},
  };
  for (const auto& c : cases) {
    // The penalty is applied in place, so each case works on its own copy. In the first case id 0
    // appears twice in the window yet goes from 2 to 1, not 0.5, and id 1 from -2 to -4, not -8.
    std::vector<float> l = logits;
    apply_repeat_penalty(l, c.penalty, c.window);
    EXPECT_EQ(l, c.want) << c.name;
  }
  EXPECT_TRUE(check_repeat_penalty(1.1f));
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) EXPECT_FALSE(check_repeat_penalty(bad)) << bad;
}

// Top-p over a vocabulary the size of the real one still finds the nucleus
// (the partial selection grows past its first block).
TEST(SamplerTest, NucleusOverALargeFlatVocabulary) {
  std::vector<float> logits(151936, 0.0f);
  logits[7] = 3.0f;
  GenerateParams p;
  p.temperature = 1.0;
  p.top_p = 0.5;
  p.seed = 1;
  auto s = Sampler::create(p);
  std::map<std::uint32_t, int> seen;
  // Among some 76,000 nearly equal ids, 400 draws repeat about once (400 * 399 / 2 / 76,000), so
  // the bound of 350 leaves ample room. A nucleus stopped at 1,000 ids would show only about 330
  // different ones.
  for (int i = 0; i < 400; ++i) ++seen[*s->sample(logits)];
  // id 7 carries ~0.013% of the mass; half the mass needs ~76,000 ids.
  EXPECT_GT(seen.size(), 350u);
  for (auto& [id, n] : seen) EXPECT_LT(id, 151936u);
}

}  // namespace
}  // namespace qx_slm::engines
