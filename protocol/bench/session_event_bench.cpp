// Decoding a 64 KiB request body of session events, the largest body the
// intake route takes.

#include "dadid_protocol/agent_session.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

std::string event_json(int i) {
  std::string e = R"({"id":"evt-)" + std::to_string(i) +
                  R"(","sessionId":"sess-0001","kind":"tool_call","observedAt":"2026-01-02T03:04:05.678Z",)"
                  R"("summary":"ran cargo test --workspace \u2014 \"all\" green\n","exitCode":0,"testPassed":true,)"
                  R"("filesTouched":["src/lib.rs","src/json/reader.rs","tests/it.rs"],)"
                  R"("authorSignals":{"declared":"human","interactive":true,"host":"claude_code"},)"
                  R"("authorship":{"authorship":"human","declared":true,"ruleVersion":1,"assumed":false,)"
                  R"("basis":"declaration","host":"claude_code"},"unknownKey":{"nested":[1,2,{"x":null}]}})";
  return e;
}

// A JSON array of events just under 64 KiB.
std::string body_64k() {
  std::string body = "[";
  for (int i = 0;; ++i) {
    std::string e = event_json(i);
    // The 2 reserves room for the comma and the closing bracket, so the finished body is at most
    // 65536 bytes.
    if (body.size() + e.size() + 2 > 64 * 1024) break;
    if (i != 0) body += ",";
    body += e;
  }
  body += "]";
  return body;
}

void BM_DecodeSessionEventBody64K(benchmark::State& state) {
  const std::string body = body_64k();
  // Decode once untimed: a refused body aborts here instead of timing the error path.
  if (!dadid::protocol::read_agent_session_events_body(body)) std::abort();
  for (auto _ : state) {
    auto events = dadid::protocol::read_agent_session_events_body(body);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeSessionEventBody64K);

// One event whose files-touched list fills the body.
void BM_DecodeFilesTouched64K(benchmark::State& state) {
  std::string body = R"({"id":"e","sessionId":"s","kind":"file_touch","observedAt":"t","filesTouched":[)";
  // The size is checked before each append, so the 40 spare bytes must hold one last entry (26
  // bytes with a four-digit index) plus the closing `]}`. That gives roughly 2560 paths, under the
  // 4096 that `FilesTouchedLimits` allows; shorter paths could exceed that cap.
  for (int i = 0; body.size() < 64 * 1024 - 40; ++i) body += (i ? ",\"" : "\"") + std::string("src/module/file_") + std::to_string(i) + ".rs\"";
  body += "]}";
  if (!dadid::protocol::read_agent_session_event_body(body)) std::abort();
  for (auto _ : state) {
    auto event = dadid::protocol::read_agent_session_event_body(body);
    benchmark::DoNotOptimize(event);
  }
  // Bytes are totalled over all iterations, which gives throughput by input size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeFilesTouched64K);

}  // namespace
