// One pause evaluation at the route's scale: a 5,000-event session, 500
// merged decisions of 3 entities each, 2,000 behaviour events of other
// sessions and 20,000 revisions. No entity matches and no run completes, so
// the triggers walk the whole session. The floor, timed in the same run, is one
// pass lower-casing every path the evaluation reads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "daemon/base/text.hpp"
#include "daemon/pause/triggers.hpp"

namespace {

using namespace dadid::daemon;
using dadid::protocol::AgentDecision;
using dadid::protocol::AgentSessionEvent;
using dadid::protocol::AgentSessionEventKind;
using Clock = std::chrono::steady_clock;

// Builds a fixed, repeatable workload once, then times a pause evaluation against a plain
// lower-casing pass on each iteration. Paths and events are derived from a running number, so
// every run sees the same data. Within an iteration the evidence is gathered first, the decision
// is made from it, and the floor follows, with clock readings between the stages. The sums become
// per-run averages and a ratio in the counters.
std::string path_of(int n) {
  // Number 100 gives Services/Module3/Component100/File100.rs. The folders repeat, but the full
  // number in the file name keeps paths distinct.
  return "Services/Module" + std::to_string(n % 97) + "/Component" + std::to_string(n % 389) + "/File" +
         std::to_string(n) + ".rs";
}

// The remainder by 5 picks the kind, so 5,000 consecutive numbers give 1,000 events of each.
AgentSessionEvent make_event(const std::string& session, int n) {
  AgentSessionEvent e;
  e.session_id = session;
  e.id = session + "_" + std::to_string(n);
  e.observed_at = "2026-03-01T10:00:00.000Z";
  switch (n % 5) {
    case 0:
      e.kind = AgentSessionEventKind::kToolCall;
      // Only multiples of 5 get here, so Edit and Read alternate: 5 edits, 10 reads.
      e.summary = (n % 10 == 0 ? "Read " : "Edit ") + path_of(n) + ":10-20";
      e.files_touched = {path_of(n), path_of(n + 1)};
      break;
    case 1:
      e.kind = AgentSessionEventKind::kUserDecision;
      // Rejections keep the unread run and the failure count from firing.
      e.decision = AgentDecision::kRejected;
      e.files_touched = {path_of(n)};
      break;
    case 2:
      e.kind = AgentSessionEventKind::kCommandResult;
      // Among 2, 7, 12, 17 only 12 divides by 4, so one command result in four fails.
      e.exit_code = n % 4 == 0 ? 1 : 0;
      break;
    case 3:
      e.kind = AgentSessionEventKind::kFileTouch;
      e.files_touched = {path_of(n), path_of(n + 7)};
      break;
    default:
      e.kind = AgentSessionEventKind::kTaskPrompt;
      e.summary = "no, keep the old name for item " + std::to_string(n);
      break;
  }
  return e;
}

void BM_DecidePauseVersusLowerCasingPaths(benchmark::State& state) {
  const std::string session_id = "ses_bench";
  std::vector<AgentSessionEvent> events;
  for (int i = 0; i < 5000; ++i) events.push_back(make_event(session_id, i));
  std::vector<AgentSessionEvent> prior;
  // Forty sessions get 50 events each. The offset of 100,000 keeps their files apart from those of
  // the measured session, which end near 5,005.
  for (int i = 0; i < 2000; ++i) prior.push_back(make_event("other_" + std::to_string(i % 40), i + 100000));
  std::vector<dadid::protocol::Decision> decisions;
  for (int i = 0; i < 500; ++i) {
    dadid::protocol::Decision d;
    d.id = "dec_" + std::to_string(i);
    d.claim = "Decision " + std::to_string(i);
    for (int j = 0; j < 3; ++j) {
      // The "x" between the two numbers keeps all 1,500 names distinct.
      d.entities.push_back({dadid::protocol::EntityKind::kModule, "  Entity" + std::to_string(i) + "x" + std::to_string(j)});
    }
    decisions.push_back(std::move(d));
  }
  std::vector<store::Revision> revisions;
  for (int i = 0; i < 20000; ++i) {
    // File numbers stay below 9,000, so revisions overlap the files the session touched. Revision
    // 1 changes files 1, 7 and 13.
    revisions.push_back(store::Revision{{path_of(i % 9000), path_of((i * 7) % 9000), path_of((i * 13) % 9000)}, i});
  }
  const store::NudgeBudgetRow budget{"2026-03-01", 0, {}, ""};
  const std::string today = "2026-03-01";
  const std::vector<store::PauseTriggerKind> fired;

  std::int64_t runs = 0;
  Clock::duration engine{};
  Clock::duration evidence{};
  Clock::duration floor{};
  std::size_t sink = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Evidence is rebuilt inside the timed span, so its cost counts towards the evaluation.
    const auto checkpoints = pause::Checkpoints::discover(prior);
    const auto history = pause::ChangeHistory::of_session(events, revisions);
    const auto t_evidence = Clock::now();
    const pause::PauseContext context{session_id, events, decisions, history, checkpoints,
                                      budget,     today,  fired,     true};
    const auto decision = pause::decide_pause(context);
    const auto t1 = Clock::now();
    // The three loops fold 5,000 session paths, 2,000 prior ones and 60,000 from revisions.
    // Summing the sizes gives the results a use.
    for (const auto& e : events) {
      for (const auto& f : e.files_touched) sink += ascii_lower(f).size();
    }
    for (const auto& e : prior) {
      for (const auto& f : e.files_touched) sink += ascii_lower(f).size();
    }
    for (const auto& r : revisions) {
      for (const auto& p : r.changed_paths) sink += ascii_lower(p).size();
    }
    const auto t2 = Clock::now();
    // Keeps the optimiser from dropping either result, and sits after the last clock reading so
    // that it is not timed.
    benchmark::DoNotOptimize(decision);
    benchmark::DoNotOptimize(sink);
    engine += t1 - t0;
    // This span is already part of engine, so the two must not be added together.
    evidence += t_evidence - t0;
    floor += t2 - t1;
    ++runs;
  }
  const double engine_ms = std::chrono::duration<double, std::milli>(engine).count() / static_cast<double>(runs);
  const double floor_ms = std::chrono::duration<double, std::milli>(floor).count() / static_cast<double>(runs);
  state.counters["evaluation_ms"] = engine_ms;
  // Of it: discovering checkpoints and counting the change history.
  state.counters["evidence_ms"] =
      std::chrono::duration<double, std::milli>(evidence).count() / static_cast<double>(runs);
  state.counters["lowercase_floor_ms"] = floor_ms;
  state.counters["ratio"] = floor_ms > 0 ? engine_ms / floor_ms : 0;
}
// The library's own time covers the evaluation and the floor together, so compare the counters
// instead. The fixed count of 30 also keeps runs above zero for the divisions.
BENCHMARK(BM_DecidePauseVersusLowerCasingPaths)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
