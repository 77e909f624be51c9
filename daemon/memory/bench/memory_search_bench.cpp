// Keyword search over 10,000 ledger memories through the provider, against
// the same FTS5 statement run through the raw sqlite3 API on its own
// connection. Both run interleaved in each iteration; the counter "ratio" is
// provider time over raw time.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <random>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;

constexpr int kAtoms = 10'000;
// FTS5's bm25 gives better matches lower numbers, so the ascending order puts the best first.
// Parameter 1 is the match expression, parameter 2 the row limit.
constexpr std::string_view kSearchSql =
    "SELECT memory_atoms_fts.id, memory_atoms_fts.content, bm25(memory_atoms_fts) AS score, memory_atoms.raw_json "
    "FROM memory_atoms_fts JOIN memory_atoms ON memory_atoms.id = memory_atoms_fts.id WHERE memory_atoms_fts MATCH ? "
    "ORDER BY bm25(memory_atoms_fts) LIMIT ?";

// 100,003 is prime, so different indexes below it give different words: 1 gives "w7919", and 13
// gives 102,947 % 100,003, "w2944".
std::string word(std::size_t i) { return "w" + std::to_string(i * 7919 % 100'003); }

// Seeds the ledger and prepares the queries. The directory is declared before the pool, so it is
// destroyed after it.
struct Fixture {
  dadid::testing::TempDir dir;
  std::optional<store::LedgerPool> pool;
  std::vector<std::pair<std::string, std::string>> queries;  // text, match expression

  Fixture() {
    pool.emplace(*store::open_ledger(dir / "ledger.sqlite"));
    // A fixed seed repeats the same corpus and queries from run to run with the same standard
    // library.
    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> pick(0, 1999);
    auto conn = pool->acquire();
    (void)store::begin_immediate(**conn);
    for (int i = 0; i < kAtoms; ++i) {
      dadid::protocol::MemoryAtom a;
      a.id = "mem_" + std::to_string(i);
      // 10,000 memories of 14 draws from 2,000 words use a word about 70 times on average, so a
      // two-word query has far more matches than the limit of 5.
      for (int w = 0; w < 14; ++w) a.content += (w ? " " : "") + word(pick(rng));
      a.created_at = "2026-01-01T00:00:00Z";
      a.provenance = dadid::protocol::MemoryProvenance{{"sess_" + std::to_string(i % 50)}, "draft"};
      // One transaction for the whole seed; the columns as the store encodes them.
      auto st = (*conn)->prepare(
          "INSERT INTO memory_atoms (id, content, scope, source_repo, created_at, tags, raw_json) VALUES (?, ?, "
          "'personal', NULL, ?, '[]', ?)",
          "seed");
      (void)st->bind_all(a.id, a.content, a.created_at, dadid::protocol::write_memory_atom(a));
      (void)st->run();
    }
    (void)store::commit(**conn);
    // The first form goes to the provider, punctuation included, the second straight to MATCH:
    // "w7919, w15838!" beside "w7919 OR w15838".
    for (int q = 0; q < 64; ++q) {
      const std::string a = word(pick(rng));
      const std::string b = word(pick(rng));
      queries.push_back({a + ", " + b + "!", a + " OR " + b});
    }
  }
};

void BM_SearchProviderVsRawFts(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it settles
  // the iteration count; the seeding then runs once.
  static Fixture fixture;
  const memory::SqliteMemoryProvider provider(*fixture.pool);
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture.pool->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSearchSql.data(), static_cast<int>(kSearchSql.size()), &stmt, nullptr);

  using Clock = std::chrono::steady_clock;
  Clock::duration provider_time{}, raw_time{};
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto& [text, expression] = fixture.queries[i++ % fixture.queries.size()];
    const auto t0 = Clock::now();
    auto found = provider.search(text, {}, 5);
    const auto t1 = Clock::now();
    // SQLITE_STATIC makes no copy, so the text must stay in place while the statement runs; the
    // fixture's query list keeps it.
    sqlite3_bind_text(stmt, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 5);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Asking for the sizes makes the raw side touch the text columns, and the sum is kept alive
      // below so that the reads are not optimised away.
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)) + sqlite3_column_bytes(stmt, 1) +
               sqlite3_column_bytes(stmt, 3);
      benchmark::DoNotOptimize(sqlite3_column_double(stmt, 2));
    }
    // The statement must be reset before the next iteration can bind new values to it.
    sqlite3_reset(stmt);
    const auto t2 = Clock::now();
    provider_time += t1 - t0;
    raw_time += t2 - t1;
    hits += found ? found->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  // The statement goes first, as sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  const double p = std::chrono::duration<double, std::micro>(provider_time).count();
  const double r = std::chrono::duration<double, std::micro>(raw_time).count();
  const auto n = static_cast<double>(state.iterations());
  // The library's own time per iteration covers both searches together; these counters split it.
  state.counters["provider_us"] = p / n;
  state.counters["raw_us"] = r / n;
  state.counters["ratio"] = r > 0 ? p / r : 0;
  state.counters["hits"] = static_cast<double>(hits) / n;
}
BENCHMARK(BM_SearchProviderVsRawFts)->Unit(benchmark::kMicrosecond);

}  // namespace
