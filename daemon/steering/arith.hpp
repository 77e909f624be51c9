#pragma once

// Float-to-integer steps of the score engines: round half away from zero and
// saturate into the target type. A C++ cast of a NaN or out-of-range float is
// undefined, so every score goes through here; NaN takes the caller's value.

#include <cmath>
#include <concepts>
#include <limits>

namespace dadid::daemon::steering {

template <std::integral Int, std::floating_point F>
inline Int round_saturating(F value, Int if_nan) {
  if (std::isnan(value)) return if_nan;
  const F rounded = std::round(value);
  // The bounds as floats; max may round up to the next power of two, so a
  // value at or above it saturates.
  constexpr F lo = static_cast<F>(std::numeric_limits<Int>::min());
  constexpr F hi = static_cast<F>(std::numeric_limits<Int>::max());
  if (rounded <= lo) return std::numeric_limits<Int>::min();
  if (rounded >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(rounded);
}

}  // namespace dadid::daemon::steering
