// Converting a ~20 MB transcript against reading its lines with the same JSON
// reader alone (each line skipped as one value). Both are timed in each
// iteration, so the reported ratio comes from one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "dadid_capture/convert.hpp"
#include "dadid_json/reader.hpp"

namespace {

std::string transcript(std::size_t size) {
  // Lines are added until the text reaches size, so it overshoots by less than one line. The four
  // line shapes rotate in turn; the third carries the 3,000-byte tool output twice and so makes up
  // most of the bytes.
  std::string out;
  const std::string tool_output(3000, 'x');
  for (std::size_t n = 0; out.size() < size; ++n) {
    // The seconds run from 10 to 59, so they need no zero padding; n = 53 gives 13.
    const std::string ts = "\"timestamp\":\"2026-03-01T10:" + std::to_string(10 + n % 50) + ":00.000Z\"";
    switch (n % 4) {
      case 0:
        out += R"({"parentUuid":"p","type":"user",)" + ts +
               R"(,"gitBranch":"main","cwd":"/w/app","message":{"role":"user","content":"Please make the cache key )"
               R"(include the compiler version and rerun the tests"}})";
        break;
      case 1:
        out += R"({"type":"assistant",)" + ts +
               R"(,"message":{"role":"assistant","model":"m","content":[{"type":"text","text":"I will read the )"
               R"(build files first, then change the key."},{"type":"tool_use","id":"t","name":"Read","input":)"
               R"({"file_path":"/w/app/CMakeLists.txt","limit":200}}],"usage":{"input_tokens":12,"output_tokens":40}}})";
        break;
      case 2:
        out += R"({"type":"user",)" + ts +
               R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
               tool_output + R"("}]},"toolUseResult":{"stdout":")" + tool_output + R"(","stderr":""}})";
        break;
      default:
        out += R"({"type":"system","subtype":"info",)" + ts + R"(,"content":"hook ran","level":"info"})";
        break;
    }
    out += '\n';
  }
  return out;
}

std::size_t read_lines_only(std::string_view text) {
  std::size_t read = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) nl = text.size();
    dadid::json::Reader r(text.substr(begin, nl - begin), dadid::json::Reader::Mode::kText);
    if (r.skip_value() && r.finish()) ++read;
    // For a last line without a newline, nl is text.size(), so begin moves past the end and the
    // loop stops.
    begin = nl + 1;
  }
  return read;
}

void BM_ConvertVsReadLines(benchmark::State& state) {
  const std::string text = transcript(20u << 20);
  using clock = std::chrono::steady_clock;
  // The benchmark's own time covers both halves of an iteration, so each half is summed separately
  // here. Building the text stays outside the loop and is not timed.
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    // Each round of four lines yields three events, so the cap of 2,000 is reached in round 667.
    // Later lines are still read and classified, but no longer redacted or stored.
    auto converted = dadid::capture::convert_claude_session("bench", std::string("/w/app"), text);
    const auto t1 = clock::now();
    auto lines = read_lines_only(text);
    const auto t2 = clock::now();
    // Keeps the optimiser from dropping work whose result is otherwise unused; it sits after t2 so
    // that it adds nothing to either span.
    benchmark::DoNotOptimize(converted);
    benchmark::DoNotOptimize(lines);
    ours += std::chrono::duration<double>(t1 - t0).count();
    baseline += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["convert_ms"] = ours / n * 1e3;
  state.counters["read_lines_ms"] = baseline / n * 1e3;
  // A ratio of total times, in which the iteration count cancels out.
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_ConvertVsReadLines)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
