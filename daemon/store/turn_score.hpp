#pragma once

#include <cstdint>
#include <string>

namespace dadid::daemon::store {

// One scored turn, as the model clients return it and turn_scores keeps it.
struct TurnScore {
  std::int64_t seq = 0;
  std::int64_t score = 0;  // 0..100 once the model layer has clamped it
  std::string reason;

  friend bool operator==(const TurnScore&, const TurnScore&) = default;
};

}  // namespace dadid::daemon::store
