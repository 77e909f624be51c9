// The canonical body of a 2,000-event session (about 8 MiB): building the
// value from the records, redacting every string, the path check, the
// compact write and the SHA-256, against the floor of a plain compact write
// and SHA-256 of the same (already built) value, measured side by side in
// each iteration. Counters: p50 of each side in milliseconds and their
// ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "dadid_json/writer.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/session_upload/body.hpp"

namespace {

using namespace dadid;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 2000;

struct Fixture {
  protocol::AgentSession session;
  std::vector<protocol::AgentSessionEvent> events;
  nlohmann::json value;

  Fixture() {
    session.id = "s-bench";
    session.agent = protocol::AgentKind::kClaudeCode;
    session.started_at = "2026-03-01T10:00:00.000Z";
    session.ended_at = "2026-03-01T18:00:00.000Z";
    session.redaction_policy_version = "v1";
    session.title = "Tidy the parser";
    // Prose with relative paths and a few numbers; one event in a hundred
    // carries a token the scanner redacts.
    std::string prose;
    while (prose.size() < 4000) {
      prose += "Ran the parser tests in tests/parser_test.cpp after editing src/parser.cpp; 41 passed, 1 failed "
               "on the empty-input case, so the guard in parse_header was moved before the length check. ";
    }
    for (int i = 0; i < kEvents; ++i) {
      protocol::AgentSessionEvent e;
      e.id = "e" + std::to_string(i);
      e.session_id = session.id;
      e.kind = protocol::AgentSessionEventKind::kCommandResult;
      e.observed_at = "2026-03-01T10:00:00.000Z";
      e.summary = prose + (i % 100 == 0 ? " GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789" : "");
      e.files_touched = {"src/parser.cpp", "tests/parser_test.cpp"};
      e.exit_code = i % 7 == 0 ? 1 : 0;
      events.push_back(std::move(e));
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events) list.push_back(protocol::to_value(e));
    value = nlohmann::json{{"events", std::move(list)}, {"session", daemon::session_upload::session_object(session)}};
  }
};

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_CanonicalSessionBody(benchmark::State& state) {
  static const Fixture f;
  std::vector<double> ours, floor;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto body = daemon::session_upload::canonical_body(f.session, f.events);
    if (!body) {
      std::cerr << body.error().display() << "\n";
      std::abort();
    }
    auto digest = daemon::session_upload::hex_sha256(*body);
    auto size = daemon::session_upload::checked_body_bytes(f.session.id, body->size());
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(size);
    auto t1 = Clock::now();
    const std::string plain = json::write_value(f.value);
    auto plain_digest = daemon::sha256_hex(plain);
    benchmark::DoNotOptimize(plain_digest);
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    bytes = body->size();
  }
  const double a = p50(ours), b = p50(floor);
  state.counters["body_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["ours_p50_ms"] = a;
  state.counters["floor_p50_ms"] = b;
  state.counters["ratio"] = b > 0 ? a / b : 0.0;
}
BENCHMARK(BM_CanonicalSessionBody)->Unit(benchmark::kMillisecond)->Iterations(20);

// Where the time goes: the same steps one at a time (p50 of each).
void BM_CanonicalSessionBodySteps(benchmark::State& state) {
  static const Fixture f;
  std::vector<double> build, redact, paths, write, floor;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : f.events) list.push_back(protocol::to_value(e));
    nlohmann::json value{{"events", std::move(list)}, {"session", daemon::session_upload::session_object(f.session)}};
    auto t1 = Clock::now();
    daemon::session_upload::redact_strings(value);
    auto t2 = Clock::now();
    auto checked = daemon::session_upload::reject_absolute_paths(value);
    benchmark::DoNotOptimize(checked);
    auto t3 = Clock::now();
    auto digest = daemon::sha256_hex(json::write_value(value));
    benchmark::DoNotOptimize(digest);
    auto t4 = Clock::now();
    auto plain = daemon::sha256_hex(json::write_value(f.value));
    benchmark::DoNotOptimize(plain);
    auto t5 = Clock::now();
    floor.push_back(ms(t4, t5));
    build.push_back(ms(t0, t1));
    redact.push_back(ms(t1, t2));
    paths.push_back(ms(t2, t3));
    write.push_back(ms(t3, t4));
  }
  state.counters["build_p50_ms"] = p50(build);
  state.counters["redact_p50_ms"] = p50(redact);
  state.counters["paths_p50_ms"] = p50(paths);
  state.counters["write_sha_p50_ms"] = p50(write);
  state.counters["floor_p50_ms"] = p50(floor);
}
BENCHMARK(BM_CanonicalSessionBodySteps)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

