// One event pass of 200 events to a loopback control plane, against a raw
// libcurl loop of the same 200 POSTs (the same sanitised bodies, one easy
// handle) to the same server in the same run. The ratio is what reading the
// ledger, sanitising, the client's checks and the cursor writes add.
//
// The stand-in control plane answers one request per connection, so both
// sides connect once per request.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <iostream>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "daemon/sync/uploader.hpp"

namespace {

using namespace dadid::daemon;

// Sets both the number of ledger rows and the number of stored bodies, so the two benchmarks make
// the same number of POSTs per iteration.
constexpr int kEvents = 200;

// Aborts the whole process, so a failed step cannot leave behind a timing that looks valid.
void die(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

// Members are destroyed in reverse order, so the pool goes before the directory that holds its
// database file.
struct Fixture {
  dadid::testing::TempDir dir;
  dadid::testing::MockHttpServer mock{[](const dadid::testing::RecordedRequest&) {
    return dadid::testing::MockResponse{202, ""};
  }};
  std::optional<store::LedgerPool> pool;
  std::vector<std::string> bodies;

  Fixture() {
    auto opened = store::open_ledger(dir / "ledger.sqlite");
    if (!opened) die(opened.error().display());
    pool.emplace(*opened);
    auto conn = pool->acquire();
    if (!conn) die("no connection");
    for (int i = 0; i < kEvents; ++i) {
      dadid::protocol::DadidEvent e;
      e.id = "evt_" + std::to_string(i);
      e.occurred_at = e.observed_at = "2026-01-01T00:00:00.000Z";
      e.workspace_root = "/Users/me/project";
      e.repo = "project";
      e.branch = "main";
      e.summary = "commit " + std::to_string(i) + ": tidy the parser and its tests";
      e.changed_paths = {"src/parser.cpp", "tests/parser_test.cpp"};
      // Each event is inserted in a transaction of its own. This is set-up work and is not timed.
      auto r = store::in_immediate_transaction(**conn, [&](store::Connection& tx) {
        return store::EventStore::insert_event_row_with_sync_mode(tx, e, dadid::protocol::write_dadid_event(e), false);
      });
      if (!r) die(r.error().display());
      // The ledger row keeps the event as built, while the stored body is its sanitised form. The
      // raw loop thus sends what the uploader has to work out during its pass.
      bodies.push_back(dadid::protocol::write_dadid_event(sync::sanitize_event_for_upload(e)));
    }
  }
};

// Built on first use and then shared by both benchmarks. Each fetches it before its timed loop, so
// filling the ledger is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_UploaderEventPass(benchmark::State& state) {
  auto& f = fixture();
  // The id and token must match the path and header written out in the raw loop, or the two sides
  // would send different requests.
  config::WorkspaceConfig ws{"ws-bench", "token", f.mock.base_url(), {}};
  const sync::UploaderContext ctx{
      .client = std::make_shared<const sync::SyncClient>(ws.control_plane_url, ws.bearer_token, ws.id),
      .pool = *f.pool,
      .workspace = ws};
  ShutdownSender shutdown;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Clearing the sync tables makes all 200 events count as new again; without it, later
      // iterations would have nothing to send. The inner block ends the connection's scope before
      // timing resumes.
      auto conn = f.pool->acquire();
      if (!conn) die("no connection");
      if (auto r = (*conn)->exec_script("DELETE FROM sync_state; DELETE FROM workspace_sync_health", "reset"); !r) {
        die(r.error().display());
      }
    }
    state.ResumeTiming();
    const auto report = sync::upload_new_events(ctx, shutdown.subscribe());
    // A pass that sent fewer events would look faster than it is, so a short count ends the run.
    if (report.sent != kEvents) die("the pass did not send every event");
  }
}
BENCHMARK(BM_UploaderEventPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Returning the full size tells libcurl that the data was consumed; a smaller number would make
// the transfer fail. Without a callback, libcurl would write answer bodies to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_RawCurlPosts(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.mock.base_url() + "/workspaces/ws-bench/events";
  CURL* curl = curl_easy_init();
  // libcurl keeps only a pointer to this list, so it is freed after the last request.
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    for (const auto& body : f.bodies) {
      // libcurl does not copy the body, so it must stay alive until the request is done; the
      // fixture owns it for the whole run. The explicit size saves libcurl from measuring the
      // string.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      if (curl_easy_perform(curl) != CURLE_OK) die("raw POST failed");
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status != 202) die("raw POST not accepted");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_RawCurlPosts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
