#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace qx_slm::testing {

// `n` normally distributed values around zero, the same for the same seed.
inline std::vector<float> randoms(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace qx_slm::testing
