// The steering analysis and the five-factor walk over one 5,000-event
// session (a third prompts with constraint clauses, tool calls with JSON
// shell commands), against one ICU lower-casing pass over the same summaries
// as the floor. Then sessions of 500 to 4,000 one-off constraint clauses, to
// show the missing-scaffold check stays linear.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/base/unicode.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/steering/steering.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace {

using dadid::protocol::AgentSessionEvent;
using dadid::protocol::AgentSessionEventKind;
using dadid::protocol::Authorship;
using dadid::protocol::AuthorshipVerdict;

AgentSessionEvent event(std::size_t n, AgentSessionEventKind kind, std::string summary) {
  AgentSessionEvent e;
  e.id = fmt::format("e{}", n);
  e.session_id = "s";
  e.kind = kind;
  e.observed_at = fmt::format("2026-03-01T{:02}:{:02}:{:02}Z", n / 3600 % 24, n / 60 % 60, n % 60);
  e.summary = std::move(summary);
  return e;
}

// Every third event a human prompt with a constraint clause (a few repeat),
// then a tool call with a JSON command, then a result or file touch.
std::vector<AgentSessionEvent> mixed_session(std::size_t n) {
  std::vector<AgentSessionEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0: {
        auto e = event(i, AgentSessionEventKind::kTaskPrompt,
                       fmt::format("Please update the handler in src/api/route_{}.rs. Don't change the public API, "
                                   "and keep the retry count under {} so that the tests stay green.",
                                   i % 97, i % 13));
        e.authorship = AuthorshipVerdict{Authorship::kHuman};
        out.push_back(std::move(e));
        break;
      }
      case 1: {
        auto e = event(i, AgentSessionEventKind::kToolCall,
                       fmt::format(R"(Bash {{"command": "cargo build -p core_{} && echo done", "timeout": 120000}})",
                                   i % 11));
        e.files_touched = {fmt::format("src/api/route_{}.rs", i % 97)};
        out.push_back(std::move(e));
        break;
      }
      default: {
        auto e = event(i, i % 2 == 0 ? AgentSessionEventKind::kCommandResult : AgentSessionEventKind::kFileTouch,
                       "finished");
        e.exit_code = static_cast<std::int64_t>(i % 7 == 0);
        e.files_touched = {fmt::format("src/api/route_{}.rs", i % 97)};
        out.push_back(std::move(e));
      }
    }
  }
  return out;
}

// Prompts each stating a clause no other prompt states, with agent turns
// after them that hold nothing.
std::vector<AgentSessionEvent> one_off_clauses(std::size_t clauses) {
  std::vector<AgentSessionEvent> out;
  for (std::size_t i = 0; i < clauses; ++i) {
    auto e = event(out.size(), AgentSessionEventKind::kTaskPrompt,
                   fmt::format("never touch the module number {} again", i));
    e.authorship = AuthorshipVerdict{Authorship::kHuman};
    out.push_back(std::move(e));
    out.push_back(event(out.size(), AgentSessionEventKind::kAssistantMessage, "ok"));
  }
  return out;
}

void BM_IcuLowerFloor(benchmark::State& state) {
  const auto events = mixed_session(5'000);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += dadid::daemon::unicode::to_lower(*e.summary).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_IcuLowerFloor)->Unit(benchmark::kMillisecond);

void BM_Analyze(benchmark::State& state) {
  const auto turns = dadid::daemon::turns::derive_all_turns(mixed_session(5'000));
  for (auto _ : state) benchmark::DoNotOptimize(dadid::daemon::steering::analyze(turns));
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);

void BM_SignalsFromEvents(benchmark::State& state) {
  const auto events = mixed_session(5'000);
  for (auto _ : state) benchmark::DoNotOptimize(dadid::daemon::helm_factors::signals::signals_from_events(events));
}
BENCHMARK(BM_SignalsFromEvents)->Unit(benchmark::kMillisecond);

void BM_AnalyzeOneOffClauses(benchmark::State& state) {
  const auto turns =
      dadid::daemon::turns::derive_all_turns(one_off_clauses(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(dadid::daemon::steering::analyze(turns));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AnalyzeOneOffClauses)->Arg(500)->Arg(1'000)->Arg(2'000)->Arg(4'000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace
