// GET /decisions over a ledger of 10,000 decisions on the built `serve`, one
// keep-alive connection, against the floor measured in the same run: the
// same SELECT stepped through raw sqlite3 on the same file, every row's
// raw_json read. Reports p50/p99 of both and their ratio.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "dadid_protocol/decision.hpp"
#include "dadid_testing/background_process.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

// Fills a ledger through the decision store, starts the daemon on it and times repeated full
// listings over one connection. The same file is then read directly with sqlite3 while the daemon
// is still up, giving the cost of the bare query. Both sets of times become percentiles, and the
// p50 ratio shows what the daemon adds. Seeding has to finish before the daemon starts, and a
// failed seed or request ends the benchmark with an error.
constexpr int kDecisions = 10'000;
constexpr int kRounds = 40;

// Inserts through the store, so the rows have the form the daemon's own code writes. It gives up
// at the first failed insert.
bool seed(const std::filesystem::path& ledger) {
  auto pool = store::open_ledger(ledger);
  if (!pool) return false;
  store::DecisionStore decisions(*pool);
  for (int i = 0; i < kDecisions; ++i) {
    protocol::Decision d;
    d.id = "dec_" + std::to_string(i);
    d.claim = "use the write-ahead log for decision " + std::to_string(i);
    if (i % 2 == 0) d.reasoning = "readers must never wait on the writer";
    d.kind = protocol::DecisionKind::kArchitecture;
    d.status = static_cast<protocol::DecisionStatus>(i % 4);
    d.session_id = "ses_" + std::to_string(i % 50);
    d.entities = {{protocol::EntityKind::kRepo, "app"}, {protocol::EntityKind::kModule, "store"}};
    d.provenance = {"evt_" + std::to_string(i)};
    // The offsets of 10 and 100 keep each part at a fixed width, so text order is time order. For
    // i = 3725 this gives minute 10 + 1, second 10 + 62 % 50 = 22 and fraction 225. At i = 3000
    // the seconds fall back to 10, so insertion order differs from the order the query must
    // return.
    d.created_at = "2026-06-01T10:" + std::to_string(10 + i / 3600 % 50) + ":" + std::to_string(10 + i / 60 % 50) +
                   "." + std::to_string(100 + i % 900) + "Z";
    if (!decisions.insert_if_absent(d)) return false;
  }
  return true;
}

// Milliseconds of each full pass of the SELECT, every row's text read.
std::vector<double> raw_passes(const std::filesystem::path& ledger, std::size_t& bytes) {
  std::vector<double> ms;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return ms;
  sqlite3_stmt* st = nullptr;
  // Prepared once outside the timed part, so each pass pays for stepping the rows and not for
  // compiling the SQL.
  sqlite3_prepare_v2(db, "SELECT raw_json FROM decisions ORDER BY created_at DESC, id ASC", -1, &st, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    // Cleared in every round, so the caller gets the bytes of one pass and not of all forty.
    bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      // Asked for after the text, so the length is that of the UTF-8 form just fetched.
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
      benchmark::DoNotOptimize(text);
    }
    // Rewinds the statement so the next round runs the query from the first row again.
    sqlite3_reset(st);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Has to come before the close, since sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

void BM_DecisionList(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const auto ledger = dir / "ledger.sqlite";
    std::filesystem::create_directories(dir / "home");
    const std::string config = "bearer_token = \"tok\"\nledger_path = \"" + ledger.string() + "\"\n";
    if (!seed(ledger)) {
      state.SkipWithError("seeding failed");
      return;
    }
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    const auto port = daemon.port();
    testing::RawHttpConnection conn(port);
    std::vector<double> http_ms;
    std::size_t body_bytes = 0;
    // 42 requests are sent and 40 are kept, matching the 40 raw passes.
    for (int round = 0; round < kRounds + 2; ++round) {
      const auto start = Clock::now();
      conn.send("GET /decisions HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n\r\n");
      const auto r = conn.read_response(false, 60s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (r.status != 200) {
        state.SkipWithError("GET /decisions failed");
        return;
      }
      body_bytes = r.body.size();
      if (round >= 2) http_ms.push_back(ms);  // the first two warm the caches
    }
    std::size_t raw_bytes = 0;
    auto raw_ms = raw_passes(ledger, raw_bytes);
    const double http_p50 = percentile(http_ms, 0.50);
    const double raw_p50 = percentile(raw_ms, 0.50);
    state.counters["http_p50_ms"] = http_p50;
    state.counters["http_p99_ms"] = percentile(http_ms, 0.99);
    state.counters["raw_p50_ms"] = raw_p50;
    state.counters["raw_p99_ms"] = percentile(raw_ms, 0.99);
    // With 30 ms over HTTP and 20 ms raw this is 1.5: the listing costs half as much again as
    // reading the rows.
    state.counters["ratio_p50"] = http_p50 / raw_p50;
    state.counters["body_bytes"] = static_cast<double>(body_bytes);
    state.counters["raw_json_bytes"] = static_cast<double>(raw_bytes);
  }
}

BENCHMARK(BM_DecisionList)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
