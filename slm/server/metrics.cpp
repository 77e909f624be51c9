/*
 * Accumulates latencies in shared atomic sums and counts, and renders these with the other
 * counters as Prometheus text. Relaxed ordering is enough because no cell guards other data. The
 * cells are not read as one snapshot, so values in one output may be slightly out of step.
 */
#include "slm/server/metrics.hpp"

#include <charconv>
#include <string_view>

namespace qx_slm::server::metrics {

// Rounds down, so 1.9 ms counts as 1. A negative duration becomes 0, as the unsigned cast would
// turn it into a huge number.
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void add_latency(LatencyKind kind, std::uint64_t ms) {
  auto& sum = kind == LatencyKind::Http ? HTTP_LATENCY_SUM_MS : INFERENCE_LATENCY_SUM_MS;
  auto& count = kind == LatencyKind::Http ? HTTP_LATENCY_COUNT : INFERENCE_LATENCY_COUNT;
  // Two separate additions: a reader between them sees the new sum with the old count.
  sum.fetch_add(ms, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
}

// Later calls do nothing, so one timer adds at most one sample.
void LatencyTimer::record() {
  if (done_) return;
  done_ = true;
  add_latency(kind_, whole_millis(std::chrono::steady_clock::now() - start_));
}

// A sum of 5 over 2 samples gives "2.5", 6 over 3 gives "2", and no samples give "0" instead of a
// division by zero.
std::string format_average(std::uint64_t sum, std::uint64_t count) {
  const double avg = count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
  // Shortest round-trip digits, fixed notation: no exponent, no trailing
  // zeros, no point for a whole number.
  char buf[400];
  // A quotient of two 64-bit integers needs far fewer than 400 characters in this notation.
  const auto r = std::to_chars(buf, buf + sizeof buf, avg, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Appends one metric as its HELP, TYPE and sample lines. Nothing is escaped, so the help text must
// not contain a line feed or a backslash.
void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string_view value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

std::string load(const std::atomic<std::uint64_t>& cell) { return std::to_string(cell.load(std::memory_order_relaxed)); }

}  // namespace

std::string render_prometheus() {
  // Each sum is loaded right next to its count, before any text is built, which keeps the averages
  // close to consistent.
  const auto http_sum = HTTP_LATENCY_SUM_MS.load(std::memory_order_relaxed);
  const auto http_count = HTTP_LATENCY_COUNT.load(std::memory_order_relaxed);
  const auto inf_sum = INFERENCE_LATENCY_SUM_MS.load(std::memory_order_relaxed);
  const auto inf_count = INFERENCE_LATENCY_COUNT.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(1200);
  metric(out, "qx_slm_http_requests_total", "counter", "Total HTTP requests handled.", load(HTTP_REQUESTS_TOTAL));
  metric(out, "qx_slm_http_errors_total", "counter", "Total HTTP error responses.", load(HTTP_ERRORS_TOTAL));
  metric(out, "qx_slm_inference_requests_total", "counter", "Total inference requests.",
         load(INFERENCE_REQUESTS_TOTAL));
  metric(out, "qx_slm_inference_errors_total", "counter", "Total inference failures.", load(INFERENCE_ERRORS_TOTAL));
  metric(out, "qx_slm_inference_in_flight", "gauge", "Current in-flight inference requests.",
         load(INFERENCE_IN_FLIGHT));
  metric(out, "qx_slm_inference_queued", "gauge", "Current queued inference requests.", load(INFERENCE_QUEUED));
  metric(out, "qx_slm_model_load_duration_ms", "gauge", "Model load duration in milliseconds.",
         load(MODEL_LOAD_DURATION_MS));
  metric(out, "qx_slm_http_latency_avg_ms", "gauge", "Average HTTP request latency in milliseconds.",
         format_average(http_sum, http_count));
  metric(out, "qx_slm_inference_latency_avg_ms", "gauge", "Average inference latency in milliseconds.",
         format_average(inf_sum, inf_count));
  return out;
}

}  // namespace qx_slm::server::metrics
