// The merge hook's wait: POST /guard/review-before-merge on the built
// `serve` in advisory mode, over a ledger holding a merge and 500 later
// commits of the same workspace root and repository, none of them review
// evidence. Every answer walks and decodes the whole page of 500 rows and
// answers "warn"; after the first, the dedupe key absorbs the insert. One
// keep-alive connection, one request at a time.
//
// The floor, in the same run: the evidence query itself (the same SQL, the
// same 500 rows, every column read) on a connection of this process.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_testing/background_process.hpp"
#include "dadid_testing/percentile.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/time/time.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
namespace testing = dadid::testing;
using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;
using namespace std::chrono_literals;

constexpr int kRequests = 2000;
constexpr int kCommits = 500;
const std::string kRoot = "/work/bench";
const std::string kRepo = "bench";

const std::string kQuery =
    "SELECT kind, raw_json FROM events WHERE workspace_root = ? AND repo = ? AND julianday(occurred_at) <= "
    "julianday(?) ORDER BY julianday(occurred_at) DESC, id DESC LIMIT ?";

// A merge an hour ago, then 500 commits with ordinary summaries.
void seed(const std::filesystem::path& ledger) {
  auto pool = store::open_ledger(ledger);
  if (!pool) throw std::runtime_error(pool.error().display());
  const std::string now = time::now_rfc3339_millis();
  auto r = pool->with_transaction([&](store::Connection& tx) -> dadid::daemon::Result<void> {
    for (int i = 0; i <= kCommits; ++i) {
      protocol::DadidEvent e;
      e.id = "evt_bench_" + std::to_string(i);
      e.kind = i == 0 ? protocol::DadidEventKind::kGitMerge : protocol::DadidEventKind::kGitCommit;
      e.occurred_at = time::rfc3339_minus_secs(now, 3600 - i);
      e.observed_at = e.occurred_at;
      e.workspace_root = kRoot;
      e.repo = kRepo;
      e.branch = "main";
      e.commit = std::string(40, 'a');
      e.summary = "refactor the parser module, step " + std::to_string(i) + "; tests green";
      e.changed_paths = {"src/parser/lexer.cpp", "src/parser/lexer.hpp", "tests/parser_test.cpp"};
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), false));
    }
    return {};
  });
  if (!r) throw std::runtime_error(r.error().display());
}

std::string request() {
  const std::string body = R"({"workspaceRoot":")" + kRoot + R"(","repo":")" + kRepo +
                           R"(","agent":"claude_code","sessionId":"s1","commandKind":"gh_pr_merge","prNumber":42})";
  return "POST /guard/review-before-merge HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bearer-tok\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Milliseconds of the raw evidence query, every row stepped and read.
std::vector<double> raw_query_ms(const std::filesystem::path& ledger, int runs, std::size_t& rows_seen) {
  auto conn = store::Connection::open(ledger);
  if (!conn) throw std::runtime_error(conn.error().display());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const std::string now = time::now_rfc3339_millis();
    const auto t0 = Clock::now();
    auto st = (*conn)->prepare(kQuery, "raw evidence query");
    if (!st || !st->bind_all(kRoot, kRepo, now, std::int64_t{500})) throw std::runtime_error("prepare");
    std::size_t rows = 0;
    std::size_t bytes = 0;
    for (;;) {
      auto step = st->step();
      if (!step || !*step) break;
      bytes += st->column_text(0).size() + st->column_text(1).size();
      ++rows;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(bytes);
    rows_seen = rows;
  }
  return out;
}

void BM_ReviewBeforeMerge(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir;
    const auto ledger = dir / "ledger.db";
    std::filesystem::create_directories(dir / "home");
    const std::string config =
        "bearer_token = \"bearer-tok\"\ncontrol_token = \"control-tok\"\nledger_path = \"" + ledger.string() + "\"\n";
    seed(ledger);
    testing::ServeProcess daemon(dir / "config.toml", config, dir / "home");
    auto& proc = daemon.process();
    const auto port = daemon.port();

    testing::RawHttpConnection conn(port);
    const std::string req = request();
    std::vector<double> http_ms;
    http_ms.reserve(kRequests);
    std::int64_t unexpected = 0;
    // The first answer inserts the evaluation row; the measured ones find it.
    for (int i = 0; i <= kRequests; ++i) {
      const auto t0 = Clock::now();
      conn.send(req);
      const auto r = conn.read_response();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r.status != 200 || r.body.find(R"("action":"warn")") == std::string::npos) ++unexpected;
      if (i > 0) http_ms.push_back(ms);
    }
    proc.send_signal(SIGTERM);
    (void)proc.wait(30s);

    std::size_t raw_rows = 0;
    auto raw_ms = raw_query_ms(ledger, kRequests, raw_rows);

    const double http_p50 = percentile(http_ms, 0.50);
    const double http_p99 = percentile(http_ms, 0.99);
    const double raw_p50 = percentile(raw_ms, 0.50);
    const double raw_p99 = percentile(raw_ms, 0.99);
    state.counters["requests"] = static_cast<double>(http_ms.size());
    state.counters["unexpected_answers"] = static_cast<double>(unexpected);
    state.counters["raw_rows"] = static_cast<double>(raw_rows);
    state.counters["http_p50_ms"] = http_p50;
    state.counters["http_p99_ms"] = http_p99;
    state.counters["raw_select_p50_ms"] = raw_p50;
    state.counters["raw_select_p99_ms"] = raw_p99;
    state.counters["ratio_p50"] = http_p50 / raw_p50;
    state.counters["ratio_p99"] = http_p99 / raw_p99;
  }
}
BENCHMARK(BM_ReviewBeforeMerge)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
