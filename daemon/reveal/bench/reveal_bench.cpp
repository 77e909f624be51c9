// The reveal at its caps: the four history reads (20,000 prompts, 40,000
// actions, 500 decisions, 100,000 turn scores) and the analysis, against the
// same four statements stepped through raw sqlite3 with every column read,
// timed side by side in the same run on one ledger file.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/reveal/consent.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
using Clock = std::chrono::steady_clock;

// Seeds 400 sessions, 40,000 events, 500 decisions and 100,000 scores, the counts the benchmark
// later checks and reads up to. Even i make the 20,000 prompts. Among odd i, a remainder of 1 by 9
// gives a test result, the rest tool calls. As 400 is even, a session holds either prompts or
// actions, never both. The prompts' texts carry outer blanks, so trimming has work to do, and they
// repeat by i % 700, so the analysis finds groups of equal prompts.
constexpr const char* kSeed = R"sql(
INSERT INTO agent_sessions (id, agent, repo, branch, started_at, redaction_policy_version, raw_json)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
  SELECT printf('ses_%03d', i), 'claude_code', printf('repo%d', i % 7), 'main', '2026-03-01T00:00:00.000Z', 'v1', '{}'
  FROM n;
INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
  SELECT printf('evt_%05d', i), printf('ses_%03d', i % 400),
         CASE WHEN i % 2 = 0 THEN 'task_prompt' WHEN i % 9 = 1 THEN 'test_result' ELSE 'tool_call' END,
         printf('2026-03-01T%02d:%02d:%02d.000Z', (i / 3600) % 24, (i / 60) % 60, i % 60),
         CASE WHEN i % 2 = 0
           THEN printf('{"summary":"  Please use the retry helper %d, not a new one.  "}', i % 700)
           ELSE printf('{"summary":"Edit","filesTouched":["./src/mod%d/file%d.rs","docs/n%d.md","README.md"]}', i % 31, i, i % 5)
         END
  FROM n;
INSERT INTO decisions (id, status, kind, scope, created_at, raw_json)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
  SELECT printf('dec_%03d', i), 'merged', 'other', 'personal', printf('2026-02-%02dT00:00:00.000Z', 1 + i % 28),
         printf('{"claim":"Use tool %d","reasoning":"Because the team measured it %d times"}', i, i)
  FROM n;
INSERT INTO turn_scores (session_id, seq, score, scored_at)
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  SELECT printf('ses_%03d', i % 400), i, (i * 37) % 101, '2026-03-01T00:00:00.000Z' FROM n;
)sql";

// Steps one statement to its end, reading every column as the reader would.
bool step_all(sqlite3* db, const char* sql, int limit, std::size_t& sink) {
  sqlite3_stmt* st = nullptr;
  // A failed prepare leaves the statement null, so there is nothing to finalize on this path.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  // A limit of 0 stands for a statement without a placeholder, as the turn score query has none to
  // bind.
  if (limit > 0) sqlite3_bind_int(st, 1, limit);
  int rc = SQLITE_ROW;
  // The loop ends on the first code other than a row. That code is kept in rc so that, after the
  // statement is finalized, the end of the rows can be told from a failure part way.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(st);
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        // The sum only gives the read a result that is used. A negative integer wraps in the
        // unsigned type, which is well defined and harmless here.
        sink += static_cast<std::size_t>(sqlite3_column_int64(st, c));
      } else {
        // Other types add their length in bytes, and a null column adds 0.
        sink += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      }
    }
  }
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

void BM_RevealVersusRawStatements(benchmark::State& state) {
  // Declared before the pool, so it is destroyed after it and the directory object outlives the
  // pool's use of the ledger.
  dadid::testing::TempDir dir;
  auto pool = store::open_ledger(dir / "ledger.sqlite");
  if (!pool) {
    state.SkipWithError(pool.error().display().c_str());
    return;
  }
  {
    // The inner block ends this connection's lifetime before the pool is used again for the
    // consent and the reads.
    auto conn = pool->acquire();
    if (!conn || !(*conn)->exec_script(kSeed, "seed")) {
      state.SkipWithError("cannot seed the ledger");
      return;
    }
  }
  // Without the consent row analyze_with_consent would return no analysis, and the check in the
  // loop would stop the run.
  if (!store::ConsentStore(*pool).grant("2026-03-01T00:00:00.000Z")) {
    state.SkipWithError("cannot grant consent");
    return;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2((dir / "ledger.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the raw connection");
    return;
  }

  // Both are built once, outside the timed spans. The overload used below takes no KeptHistory, so
  // each iteration reads and analyses the whole history again.
  const store::ConsentStore consent(*pool);
  const reveal::history::HistoryReader reader(*pool);
  std::int64_t runs = 0;
  Clock::duration revealed{};
  Clock::duration floor{};
  std::size_t sink = 0;
  bool ok = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto analysis = reveal::analyze_with_consent(consent, reader);
    const auto t1 = Clock::now();
    // Once one statement fails, the && skips the rest, and the check below ends the benchmark
    // rather than reporting a shortened time.
    ok = ok && step_all(raw,
                        "SELECT e.session_id, e.observed_at, e.raw_json, COALESCE(s.repo, '') AS repo FROM "
                        "agent_session_events e LEFT JOIN agent_sessions s ON s.id = e.session_id WHERE e.kind = "
                        "'task_prompt' ORDER BY e.observed_at ASC, e.id ASC LIMIT ?",
                        20000, sink);
    ok = ok && step_all(raw,
                        "SELECT session_id, kind, observed_at, raw_json FROM agent_session_events ORDER BY "
                        "session_id ASC, observed_at ASC, id ASC LIMIT ?",
                        40000, sink);
    ok = ok && step_all(raw, "SELECT id, created_at, raw_json FROM decisions ORDER BY created_at DESC, id ASC LIMIT ?",
                        500, sink);
    ok = ok && step_all(raw, "SELECT score FROM turn_scores ORDER BY session_id ASC, seq ASC", 0, sink);
    const auto t2 = Clock::now();
    // Guards against timing the wrong work: an error, an absent consent, or fewer prompts or
    // scores than were seeded stops the loop before this iteration enters the sums.
    if (!ok || !analysis || !*analysis || (*analysis)->corpus.prompts != 20000 ||
        (*analysis)->helm.scored != 100000) {
      state.SkipWithError("the reads did not return the seeded history");
      break;
    }
    benchmark::DoNotOptimize(sink);
    // t1 closes one span and opens the other, so the two sums do not overlap. The checks above
    // come after t2 and count in neither, though the benchmark's own iteration time includes them.
    revealed += t1 - t0;
    floor += t2 - t1;
    ++runs;
  }
  sqlite3_close(raw);
  // If the first iteration failed there is no mean to compute, and the divisions below would be by
  // zero.
  if (runs == 0) return;
  const double reveal_ms = std::chrono::duration<double, std::milli>(revealed).count() / static_cast<double>(runs);
  const double floor_ms = std::chrono::duration<double, std::milli>(floor).count() / static_cast<double>(runs);
  state.counters["reveal_ms"] = reveal_ms;
  state.counters["raw_statements_ms"] = floor_ms;
  // A reveal mean of 300 ms over a raw mean of 100 ms gives 3; a raw mean of 0 gives 0 instead of
  // a division by zero.
  state.counters["ratio"] = floor_ms > 0 ? reveal_ms / floor_ms : 0;
}
BENCHMARK(BM_RevealVersusRawStatements)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
