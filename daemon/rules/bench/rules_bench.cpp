// Evaluating the eight built-in rules, each against an event it matches and
// the same five 4 KiB memory hits, measured in the same run as the raw pass
// over that memory: joining the hits and lower-casing them byte by byte.

#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <memory>

#include "daemon/rules/pack.hpp"

namespace dadid::daemon::rules {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::DadidEvent;
using protocol::DadidEventKind;
using protocol::MetadataValue;

DadidEvent base(DadidEventKind kind, std::string repo, std::vector<std::string> paths) {
  DadidEvent e;
  e.id = "evt_bench";
  e.kind = kind;
  e.occurred_at = "2026-03-01T10:00:00Z";
  e.observed_at = "2026-03-01T10:00:00.000Z";
  e.workspace_root = "/src/" + repo;
  e.repo = std::move(repo);
  e.branch = "main";
  e.summary = "bench";
  e.changed_paths = std::move(paths);
  return e;
}

// One matching event per built-in rule, in the default order.
std::vector<DadidEvent> matching_events() {
  auto tests = base(DadidEventKind::kTestRun, "app", {});
  tests.metadata = {{"exitCode", MetadataValue{std::int64_t{1}}}};
  tests.parsed_failures = {{"expected 2 got 3", "src/a.test.ts"}};
  auto stage = base(DadidEventKind::kManual, "app", {});
  stage.metadata = {{"stage", MetadataValue{std::string("plan")}}};
  auto intent = base(DadidEventKind::kManual, "app", {});
  intent.metadata = {{"intent", MetadataValue{std::string("migrate the billing exporter to the new queue")}}};
  auto health = base(DadidEventKind::kManual, "app", {});
  health.metadata = {{"health_check_enabled", MetadataValue{true}},
                     {"unreviewed_advances", MetadataValue{std::int64_t{4}}}};
  return {
      base(DadidEventKind::kGitCommit, "vivuzedirivu-integrations",
           {"packages/cli/src/commands/setup/hooks/install.ts", "src/sanitize/tags.ts"}),
      base(DadidEventKind::kGitCommit, "vivuzedirivu-integrations", {"plugins/cli/plugin.json"}),
      base(DadidEventKind::kGitCommit, "vivuzedirivu-sdk", {"src/providers/memory.ts"}),
      tests,
      base(DadidEventKind::kGitCommit, "tidepool", {"example.txt"}),
      stage,
      intent,
      health,
  };
}

// 4 KiB of ordinary prose with a little non-ASCII text and no strong phrase,
// so the repository rules go on to tokenise it.
std::vector<protocol::MemoryHit> hits() {
  const std::string sentence =
      "Deploy notes: the nightly build failed after the exporter change; Jörg traced it to a stale "
      "fixture in the queue worker and we retried the job twice. ";
  std::vector<protocol::MemoryHit> out;
  for (int i = 0; i < 5; ++i) {
    protocol::MemoryHit h;
    h.memory_id = "mem_" + std::to_string(i);
    while (h.content.size() < 4096) h.content += sentence;
    h.content.resize(4096);
    out.push_back(std::move(h));
  }
  return out;
}

std::string join_and_lower_bytes(const std::vector<protocol::MemoryHit>& hits) {
  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += hits[i].content;
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void BM_EightRulesVersusRawJoinLower(benchmark::State& state) {
  std::vector<std::unique_ptr<Rule>> rules;
  for (std::string_view id : kBuiltinRuleIds) rules.push_back(make_builtin_rule(id));
  const auto events = matching_events();
  const auto memory = hits();

  std::int64_t n = 0;
  std::size_t candidates = 0;
  Clock::duration evaluated{};
  Clock::duration raw{};
  for (auto _ : state) {
    ++n;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto c = rules[i]->evaluate(events[i], memory);
      candidates += c ? 1 : 0;
      benchmark::DoNotOptimize(c);
    }
    const auto t1 = Clock::now();
    auto lowered = join_and_lower_bytes(memory);
    benchmark::DoNotOptimize(lowered);
    const auto t2 = Clock::now();
    evaluated += t1 - t0;
    raw += t2 - t1;
  }
  const double eval_s = std::chrono::duration<double>(evaluated).count();
  const double raw_s = std::chrono::duration<double>(raw).count();
  if (eval_s > 0 && raw_s > 0) {
    state.counters["eval_us_per_event"] = eval_s * 1e6 / static_cast<double>(n);
    state.counters["raw_us_per_pass"] = raw_s * 1e6 / static_cast<double>(n);
    // Time of all eight evaluations over one raw pass, and per rule.
    state.counters["eight_rules_to_raw_ratio"] = eval_s / raw_s;
    state.counters["per_rule_to_raw_ratio"] = eval_s / raw_s / static_cast<double>(rules.size());
  }
  state.counters["candidates_per_event"] = static_cast<double>(candidates) / static_cast<double>(n);
}
BENCHMARK(BM_EightRulesVersusRawJoinLower)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dadid::daemon::rules
