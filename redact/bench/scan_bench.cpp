// scan + redact over 1 MiB of mixed prose, code and a few secrets, against
// one RE2 pass of the standalone-token pattern over the same buffer (the
// least any scanner of these runs must do). Both are timed in each
// iteration, so the reported ratio comes from one run.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "dadid_redact/scanner.hpp"

namespace {

std::string mixed_text(std::size_t size) {
  static const char* const kPieces[] = {
      "The build caches objects between runs so the second compile is much faster than the first one.\n",
      "    for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].weight * factor; }\n",
      "commit 0123456789abcdef0123456789abcdef01234567 fixed the flaky test in src/net/http_client.cpp\n",
      "See /home/developer/projects/workspace/src/main/java/com/example/ServiceFactoryBuilder.java\n",
      "Request id 123e4567-e89b-12d3-a456-426614174000 took 38 ms; retrying with backoff.\n",
      "const configurationLoaderFactoryInstance = createDefaultConfigurationLoaderFactory();\n",
      "We agreed to keep the public interface small and to document every breaking change.\n",
  };
  static const char* const kSecrets[] = {
      "export GITHUB_TOKEN=ghp_R2xvYmFsU2VjcmV0VG9rZW5WYWx1ZTEyMzQ1\n",
      "aws_access_key_id = AKIAQWERTYUIOPASDFGH\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlX3ZhbHVl\n",
      "payload=QmFzZTY0RW5jb2RlZFNlY3JldFZhbHVlSGVyZQ==\n",
  };
  std::string out;
  std::size_t n = 0;
  while (out.size() < size) {
    out += kPieces[n % 7];
    if (n % 97 == 13) out += kSecrets[(n / 97) % 4];
    ++n;
  }
  out.resize(size);
  return out;
}

const RE2& standalone() {
  static const RE2 re("[A-Za-z0-9+/=_\\-]{16,}", RE2::Latin1);
  return re;
}

std::size_t standalone_pass(const std::string& text) {
  re2::StringPiece input(text);
  re2::StringPiece match;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && standalone().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    ++count;
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return count;
}

void BM_ScanRedactVsStandalonePass(benchmark::State& state) {
  const std::string text = mixed_text(1 << 20);
  using clock = std::chrono::steady_clock;
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    auto findings = dadid::redact::scan(text);
    auto redacted = dadid::redact::redact(text);
    const auto t1 = clock::now();
    auto runs = standalone_pass(text);
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(findings);
    benchmark::DoNotOptimize(redacted);
    benchmark::DoNotOptimize(runs);
    ours += std::chrono::duration<double>(t1 - t0).count();
    baseline += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_redact_ms"] = ours / n * 1e3;
  state.counters["one_pass_ms"] = baseline / n * 1e3;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_ScanRedactVsStandalonePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
