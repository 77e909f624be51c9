/*
 * Picks the next token id from a row of logits and dampens ids seen recently. `create` fixes the
 * mode once; `sample` then turns logits into unnormalised weights, narrows the candidates by mode
 * and hands them to `draw` with their sum. The weight and index buffers and the generator persist
 * between calls, so one sampler must not be shared by threads without locking.
 */
#include "slm/engines/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace qx_slm::engines {

Result<Sampler> Sampler::create(const GenerateParams& params) {
  Sampler s;
  s.rng_.seed(params.seed);
  const double t = params.temperature.value_or(0.0);
  // Must precede the greedy test: NaN compares false with 0 and would pass on as a temperature.
  if (!std::isfinite(t)) return fail("temperature must be a finite number");
  if (t <= 0) return s;  // greedy whatever top_k, top_p and seed say
  s.temperature_ = t;
  if (params.top_k && *params.top_k == 0) return fail("top_k must be at least 1");
  if (params.top_p && !std::isfinite(*params.top_p)) return fail("top_p must be a finite number");
  const bool has_k = params.top_k.has_value();
  const bool has_p = params.top_p.has_value() && *params.top_p > 0 && *params.top_p < 1;
  if (has_k) s.top_k_ = *params.top_k;
  if (has_p) s.top_p_ = *params.top_p;
  s.kind_ = has_k ? (has_p ? SamplingKind::TopKTopP : SamplingKind::TopK)
                  : (has_p ? SamplingKind::TopP : SamplingKind::All);
  return s;
}

// Dropping 11 of 64 bits leaves 53, which a double holds exactly, so nothing rounds up to 1.
double Sampler::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

// `total` must be the sum of the weights of `ids`, which must not be empty. For weights 1, 0.5,
// 0.5 and u = 1.2, the first is passed, leaving 0.2, and the second is chosen.
std::uint32_t Sampler::draw(std::span<const std::uint32_t> ids, double total) {
  double u = uniform() * total;
  std::uint32_t last = ids.front();
  for (std::uint32_t id : ids) {
    const double w = probs_[id];
    if (w <= 0) continue;
    last = id;
    if (u < w) return id;
    u -= w;
  }
  return last;  // rounding ran past the end
}

void Sampler::select_top(std::size_t from, std::size_t m) {
  auto more_probable = [this](std::uint32_t a, std::uint32_t b) {
    // Breaking ties by the lower id makes the order total, so equal weights cannot change a seeded
    // result.
    return probs_[a] > probs_[b] || (probs_[a] == probs_[b] && a < b);
  };
  const auto first = idx_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto mid = idx_.begin() + static_cast<std::ptrdiff_t>(m);
  if (m < idx_.size()) std::nth_element(first, mid, idx_.end(), more_probable);
  std::sort(first, mid, more_probable);
}

Result<std::uint32_t> Sampler::sample(std::span<const float> logits) {
  const std::size_t n = logits.size();
  if (n == 0) return fail("the model produced no logits");
  float max = logits[0];
  std::size_t arg = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(logits[i])) return fail("the model produced a non-finite logit");
    if (logits[i] > max) max = logits[i], arg = i;
  }
  if (kind_ == SamplingKind::Greedy) return static_cast<std::uint32_t>(arg);

  probs_.resize(n);
  const double inv_t = 1.0 / temperature_;
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the maximum keeps exponents at or below 0, so `exp` cannot overflow.
    probs_[i] = static_cast<float>(std::exp((static_cast<double>(logits[i]) - max) * inv_t));
    total += probs_[i];
  }
  idx_.resize(n);
  // Refilled each time because `select_top` reorders it.
  for (std::size_t i = 0; i < n; ++i) idx_[i] = static_cast<std::uint32_t>(i);

  if (kind_ == SamplingKind::All) return draw(idx_, total);

  std::size_t kept = n;
  if (kind_ == SamplingKind::TopK || kind_ == SamplingKind::TopKTopP) {
    kept = std::min(top_k_, n);
    select_top(0, kept);
    // Summed again so that p below applies to the kept ids alone.
    total = 0;
    for (std::size_t i = 0; i < kept; ++i) total += probs_[idx_[i]];
    if (kind_ == SamplingKind::TopK) return draw(std::span(idx_.data(), kept), total);
  }

  // Nucleus: the most probable ids until their share reaches p, the one that
  // crosses included. The sorted prefix grows only as far as needed.
  const double goal = top_p_ * total;
  std::size_t sorted = kind_ == SamplingKind::TopKTopP ? kept : 0;
  std::size_t m = sorted ? kept : std::min<std::size_t>(n, 256);
  for (;;) {
    if (m > sorted) select_top(sorted, m), sorted = m;
    double cum = 0;
    for (std::size_t i = 0; i < sorted; ++i) {
      cum += probs_[idx_[i]];
      // With weights 1, 0.5, 0.5 and p = 0.7 the goal is 1.4, so two ids stay and the draw runs
      // over 1.5.
      if (cum >= goal) return draw(std::span(idx_.data(), i + 1), cum);
    }
    if (sorted >= kept) return draw(std::span(idx_.data(), sorted), cum);
    m = std::min(kept, m * 8);
  }
}

void apply_repeat_penalty(std::span<float> logits, float penalty, std::span<const std::uint32_t> window) {
  if (penalty == 1.0f) return;
  // One mark per vocabulary row, kept per thread so no token allocates.
  thread_local std::vector<std::uint8_t> seen;
  if (seen.size() < logits.size()) seen.resize(logits.size(), 0);
  for (std::uint32_t id : window) {
    if (id >= logits.size() || seen[id]) continue;
    // Marking ids penalises a repeated one once.
    seen[id] = 1;
    float& l = logits[id];
    l = l >= 0 ? l / penalty : l * penalty;
  }
  // Clears just the marks set above, leaving the buffer zeroed for the next call without a pass
  // over the vocabulary.
  for (std::uint32_t id : window) {
    if (id < logits.size()) seen[id] = 0;
  }
}

Result<void> check_repeat_penalty(float penalty) {
  if (!std::isfinite(penalty) || penalty <= 0) return fail("repeat_penalty must be a finite number above 0");
  return {};
}

}  // namespace qx_slm::engines
