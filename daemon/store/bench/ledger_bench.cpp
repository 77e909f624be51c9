// Ledger costs beside the raw cost of the same work in the same run:
// opening an existing ledger (the MCP start-up path) against a bare SQLite
// open that reads the same history, and verifying a one-million-row audit
// chain against a plain SELECT of the same rows and SHA-256 over their bytes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

using namespace dadid::daemon::store;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void die(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

// The fixture folder lives for the whole run.
dadid::testing::TempDir& scratch() {
  static dadid::testing::TempDir dir;
  return dir;
}

const std::filesystem::path& migrated_ledger() {
  static const std::filesystem::path path = [] {
    auto p = scratch() / "open.sqlite";
    if (!open_ledger(p)) die("fixture ledger failed");
    return p;
  }();
  return path;
}

// A bare connection that reads what the opening path reads: the history and
// the two repair probes.
void raw_open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("raw open failed");
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
               "SELECT version, checksum FROM ledger_migrations ORDER BY version; "
               "SELECT value FROM app_settings WHERE key = 'repository_repair_cursor'; "
               "SELECT 1 FROM agent_sessions WHERE repository_id IS NULL LIMIT 1",
               nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

void BM_OpenExistingLedger(benchmark::State& state) {
  const auto& path = migrated_ledger();
  const auto loop = Clock::now();
  for (auto _ : state) {
    auto pool = open_ledger(path);
    if (!pool) die(pool.error().display());
    benchmark::DoNotOptimize(pool);
  }
  const double open_us = ms_since(loop) * 1000.0 / static_cast<double>(state.iterations());
  constexpr int kRaw = 200;
  const auto t = Clock::now();
  for (int i = 0; i < kRaw; ++i) raw_open(path);
  const double raw_us = ms_since(t) * 1000.0 / kRaw;
  state.counters["raw_open_us"] = raw_us;
  state.counters["x_raw"] = open_us / raw_us;
}
BENCHMARK(BM_OpenExistingLedger)->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kChainRows = 1'000'000;

// One million chained rows, written in one transaction straight through the
// row writer (the per-row transactions of real appends would take minutes).
const LedgerPool& chain_ledger() {
  static const LedgerPool pool = [] {
    auto p = open_ledger(scratch() / "chain.sqlite");
    if (!p) die(p.error().display());
    auto r = p->with_transaction([](Connection& c) -> dadid::daemon::Result<void> {
      std::optional<std::string> prev;
      for (std::int64_t i = 0; i < kChainRows; ++i) {
        AuditRecord rec;
        rec.id = "aud_" + std::to_string(i);
        rec.occurred_at = "2026-01-02T03:04:05.678Z";
        rec.actor = "system";
        rec.action = AuditAction::kGuidanceIssued;
        rec.target_id = "g_" + std::to_string(i);
        rec.evidence = {dadid::protocol::EvidenceRef{dadid::protocol::EvidenceRef::File{"src/lib.rs", 3, std::nullopt}}};
        rec.detail = nlohmann::json{{"ruleId", "tests-missing"}, {"score", 0.75}};
        rec.prev_record_hash = prev;
        rec.record_hash = canonical_record_hash(rec).value();
        if (auto ins = insert_audit_row(c, rec); !ins) return ins;
        prev = rec.record_hash;
      }
      return {};
    });
    if (!r) die(r.error().display());
    // Fold the write-ahead log into the file, as a long-running daemon's
    // checkpoints would, so reads do not walk a one-gigabyte log.
    auto c = p->acquire();
    if (!c || !(*c)->exec_script("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint")) die("checkpoint failed");
    return *p;
  }();
  return pool;
}

void BM_VerifyChainMillionRows(benchmark::State& state) {
  const auto& pool = chain_ledger();
  AuditStore audit(pool);
  const auto loop = Clock::now();
  for (auto _ : state) {
    auto v = audit.verify_chain();
    if (!v || !v->intact || v->records != static_cast<std::uint64_t>(kChainRows)) die("chain not intact");
  }

  const double verify_ms = ms_since(loop) / static_cast<double>(state.iterations());
  // Raw costs of the same work: read the same rows, hash the same bytes.
  auto conn = pool.acquire();
  std::vector<std::string> rows;
  rows.reserve(kChainRows);
  auto t = Clock::now();
  {
    auto st = (*conn)->prepare("SELECT raw_json FROM audit ORDER BY sequence ASC", "bench select");
    while (st && *st->step()) rows.push_back(st->column_text(0));
  }
  const double select_ms = ms_since(t);
  t = Clock::now();
  unsigned char digest[32];
  unsigned int len = 0;
  for (const auto& r : rows) EVP_Digest(r.data(), r.size(), digest, &len, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
  const double sha_ms = ms_since(t);
  state.counters["rows"] = static_cast<double>(kChainRows);
  state.counters["raw_select_ms"] = select_ms;
  state.counters["raw_sha256_ms"] = sha_ms;
  state.counters["raw_total_ms"] = select_ms + sha_ms;
  state.counters["x_raw"] = verify_ms / (select_ms + sha_ms);
}
BENCHMARK(BM_VerifyChainMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
