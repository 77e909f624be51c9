#pragma once
// Polls a condition another process or thread makes true, instead of
// sleeping a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace dadid::testing {

// True once `pred` holds, false if it still does not after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace dadid::testing
