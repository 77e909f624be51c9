// Encoding speed of the chat tokenizer on 1 MiB inputs (and a quarter of each,
// to show the cost grows linearly), beside the reference tokenizer run by node
// on the same input in the same run.
//
// The reference is slow on long runs of one character class, so each of its
// runs is cut off after QX_SLM_ORACLE_SECONDS (default 60); a cut-off run
// reports at most size / limit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include "slm/tokenizer/tests/oracle_support.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace {

using qx_slm::tokenizer::Tokenizer;
namespace testing = qx_slm::tokenizer::testing;

// Loads the tokenizer on the first call and shares that one instance with later callers, so
// loading stays out of the timed loop. A missing oracle or a failed load ends the whole process.
const Tokenizer& chat_tokenizer() {
  static const Tokenizer t = [] {
    if (auto missing = testing::oracle_missing()) {
      std::fprintf(stderr, "%s\n", missing->c_str());
      std::exit(1);
    }
    auto loaded = Tokenizer::from_file(testing::qwen3_tokenizer_path());
    if (!loaded) {
      std::fprintf(stderr, "%s", loaded.error().report().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return t;
}

// Repeats the unit and cuts the result to at most `size` bytes. The unit must not be empty, or the
// loop would never end. The result can be shorter than `size`, because trailing non-ASCII bytes
// are removed after the cut.
std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string s;
  // The loop can overshoot by up to one unit before the cut, so that much extra is reserved.
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  // Never end inside a character.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
  return s;
}

enum Kind { kMixed, kSpaces, kOneWord, kDigits };

std::string input(Kind kind, std::size_t size) {
  switch (kind) {
    case kMixed: {
      std::string unit;
      for (const auto& t : testing::corpus()) unit += t + "\n";
      return repeat_to(unit, size);
    }
    case kSpaces: return std::string(size, ' ');
    case kOneWord: return repeat_to("tokenization", size);
    case kDigits: return repeat_to("3141592653589793238462643383279", size);
  }
  return {};
}

struct OracleFigure {
  double mb_per_s = 0;
  bool cut_off = false;
};

// Results are kept by input text because the benchmark library may call a benchmark function
// several times while it settles the iteration count, and a reference run can take up to the time
// limit.
OracleFigure oracle_speed(const std::string& text) {
  static std::map<std::string, OracleFigure> cache;
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  const char* env = std::getenv("QX_SLM_ORACLE_SECONDS");
  // An unset and an empty variable both give the default.
  const std::string limit = env && *env ? env : "60";
  nlohmann::json request = {{"bench", {{"text", text}, {"runs", 2}}}};
  auto r = dadid::testing::run_program("/usr/bin/timeout",
                                       {limit, QX_SLM_NODE, (testing::oracle_dir() / "oracle.js").string(), "qwen3"},
                                       {}, request.dump());
  OracleFigure f;
  if (r.exit_code == 0) {
    double seconds = nlohmann::json::parse(r.out)["bench_seconds"].get<double>();
    f.mb_per_s = static_cast<double>(text.size()) / seconds / 1e6;
  } else {
    // A non-zero exit leaves no measured time, so the limit stands in for it: 1048576 bytes over
    // 60 seconds gives about 0.0175 MB/s.
    f.cut_off = true;
    f.mb_per_s = static_cast<double>(text.size()) / std::stod(limit) / 1e6;
  }
  cache.emplace(text, f);
  return f;
}

void BM_Encode(benchmark::State& state, Kind kind) {
  const Tokenizer& t = chat_tokenizer();
  const std::string text = input(kind, static_cast<std::size_t>(state.range(0)));
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto e = t.encode(text, false);
    if (!e) {
      state.SkipWithError(e.error().report().c_str());
      return;
    }
    tokens = e->ids.size();
    // Keeps the compiler from discarding an encoding whose result is otherwise unused.
    benchmark::DoNotOptimize(e->ids.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  // The reference runs after the timed loop, so its time does not count towards the measured
  // encoding.
  OracleFigure oracle = oracle_speed(text);
  state.counters["oracle_MB/s"] = oracle.mb_per_s;
  state.counters["oracle_cut_off"] = oracle.cut_off ? 1 : 0;
}

// The sizes are 262144 and 1048576 bytes, so with linear cost the second takes about four times as
// long as the first.
BENCHMARK_CAPTURE(BM_Encode, mixed, kMixed)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, spaces, kSpaces)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, one_word, kOneWord)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, digits, kDigits)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
