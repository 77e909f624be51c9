#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dadid::testing {

// The `p`-th quantile (0..1) of `samples`, nearest rank below; 0 when there
// are none. Sorts `samples` in place, so later calls and `back()` see them
// ordered.
inline double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace dadid::testing
