#pragma once

// Process-wide counters and gauges, published as Prometheus text on
// GET /metrics. Every cell is a lock-free 64-bit integer touched with relaxed
// ordering: nothing decides on these values, they are only reported.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace qx_slm::server::metrics {

inline std::atomic<std::uint64_t> HTTP_REQUESTS_TOTAL{0};
inline std::atomic<std::uint64_t> HTTP_ERRORS_TOTAL{0};
inline std::atomic<std::uint64_t> INFERENCE_REQUESTS_TOTAL{0};
inline std::atomic<std::uint64_t> INFERENCE_ERRORS_TOTAL{0};
inline std::atomic<std::uint64_t> INFERENCE_IN_FLIGHT{0};
inline std::atomic<std::uint64_t> INFERENCE_QUEUED{0};
inline std::atomic<std::uint64_t> MODEL_LOAD_DURATION_MS{0};
inline std::atomic<std::uint64_t> HTTP_LATENCY_SUM_MS{0};
inline std::atomic<std::uint64_t> HTTP_LATENCY_COUNT{0};
inline std::atomic<std::uint64_t> INFERENCE_LATENCY_SUM_MS{0};
inline std::atomic<std::uint64_t> INFERENCE_LATENCY_COUNT{0};

enum class LatencyKind { Http, Inference };

// Whole milliseconds of a duration, truncated; 0 for a negative one.
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);

// Adds the elapsed whole milliseconds to its kind's sum, and 1 to the count,
// when dropped (once; `record` does it early).
class LatencyTimer {
 public:
  explicit LatencyTimer(LatencyKind kind) : start_(std::chrono::steady_clock::now()), kind_(kind) {}
  ~LatencyTimer() { record(); }
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

  void record();
  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  std::chrono::steady_clock::time_point start_;
  LatencyKind kind_;
  bool done_ = false;
};

// Adds one latency of `ms` to the kind's sum and count.
void add_latency(LatencyKind kind, std::uint64_t ms);

// The nine metrics, three lines each.
std::string render_prometheus();

// An average as the shortest decimal that reads back the same, without an
// exponent ("0", "12.5", "3.3333333333333335").
std::string format_average(std::uint64_t sum, std::uint64_t count);

}  // namespace qx_slm::server::metrics
