// The history routes of the built `daziv-ivozer serve` under many clients at
// once, on a ledger with one long session of 8 KiB events (a history read
// of it takes long enough for a crowd to pile up): every client is answered,
// the answer is the same as alone, and past the permits and their line the
// answer is 503 with Retry-After, never a 500 from a starved connection pool.

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/heavy_reads.hpp"
#include "daemon/store/bench/year_ledger.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::http {
namespace {

using namespace std::chrono_literals;

// The answer with the instant it was made at left out: the same history
// gives the same answer otherwise.
std::string timeless(const std::string& body) {
  static const std::regex kNow(R"re("generatedAt":"[^"]*")re");
  return std::regex_replace(body, kNow, R"("generatedAt":"")");
}

// Waits until nothing has been committed to the ledger for two seconds: the
// daemon's start-up backfills rewrite stored prompts for a while.
void wait_ledger_quiet(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const auto version = [&] {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto last = version();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - since < 2s) {
    std::this_thread::sleep_for(100ms);
    const auto now = version();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
  }
  sqlite3_close(db);
}

class HeavyReadsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    store::bench::YearLedgerOptions o;
    o.working_days = 2;
    o.sessions_per_day = 2;
    o.events_per_session = 20;
    o.attack_events = 1500;
    auto written = store::bench::write_year_ledger(ledger_, o);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    attack_ = written->attack_session;
    std::filesystem::create_directories(dir_ / "home");
    serve_.emplace(dir_ / "config.toml", "bearer_token = \"tok\"\nledger_path = \"" + ledger_.string() + "\"\n",
                   dir_ / "home");
  }
  void TearDown() override {
    if (!serve_) return;
    serve_->process().send_signal(SIGTERM);
    EXPECT_EQ(serve_->process().wait(60s), 0);
  }

  testing::RawResponse get(const std::string& target) {
    return testing::raw_http(serve_->port(), "GET " + target +
                                                 " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n"
                                                 "Connection: close\r\n\r\n");
  }

  // `clients` requests at once, client i asking for targets[i % size], each
  // on its own connection, all sent before any answer is read.
  std::vector<testing::RawResponse> crowd(const std::vector<std::string>& targets, int clients) {
    std::vector<std::unique_ptr<testing::RawHttpConnection>> conns;
    for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<testing::RawHttpConnection>(serve_->port()));
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_TRUE(conns[i]->send("GET " + targets[i % targets.size()] +
                                 " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n"));
    }
    std::vector<testing::RawResponse> out(conns.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      readers.emplace_back([&, i] {
        try {
          out[i] = conns[i]->read_response(false, 120s);
        } catch (const std::exception& e) {
          out[i].status = -1;
          out[i].body = e.what();
        }
      });
    }
    for (auto& t : readers) t.join();
    return out;
  }

  testing::TempDir dir_;
  std::filesystem::path ledger_ = dir_ / "ledger.sqlite";
  std::string attack_;
  std::optional<testing::ServeProcess> serve_;
};

TEST_F(HeavyReadsBinary, SixtyFourClientsAllAnsweredAsAlone) {
  for (const std::string target : {"/surface/envelopes", "/steering/today", "/dogfood/next-action"}) {
    const auto alone = get(target);
    ASSERT_EQ(alone.status, 200) << target << ": " << alone.body;
    const auto answers = crowd({target}, 64);
    std::map<int, int> statuses;
    for (const auto& a : answers) {
      ++statuses[a.status];
      if (a.status == 200) {
        EXPECT_EQ(timeless(a.body), timeless(alone.body)) << target;
      }
    }
    EXPECT_EQ(statuses[200], 64) << target << ": " << ::testing::PrintToString(statuses);
  }
}

// As many clients as the line holds, spread over history routes and the
// light routes beside them at once: none is refused and none answers 5xx;
// each gets what it gets alone.
TEST_F(HeavyReadsBinary, SixtyFourClientsOnAMixNeverRefused) {
  ASSERT_FALSE(attack_.empty());
  wait_ledger_quiet(ledger_);
  const std::vector<std::string> targets = {
      "/surface/envelopes", "/steering/today", "/sessions/" + attack_ + "/transcript", "/authorship/hosts",
      "/capture/recent-prompts", "/scoring/queue", "/helm/days?days=365", "/sessions/" + attack_ + "/steering",
      "/decisions", "/standup", "/status", "/capture/health"};
  std::map<std::string, testing::RawResponse> alone;
  for (const auto& t : targets) {
    alone[t] = get(t);
    ASSERT_EQ(alone[t].status, 200) << t << ": " << alone[t].body;
  }
  const auto out = crowd(targets, static_cast<int>(HeavyReads::kLine));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& t = targets[i % targets.size()];
    ASSERT_EQ(out[i].status, 200) << t << ": " << out[i].body;
    if (t == "/status") continue;
    const auto got = timeless(out[i].body);
    const auto want = timeless(alone.at(t).body);
    if (got != want) {
      std::size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      ADD_FAILURE() << t << " differs from its answer alone at byte " << at << " of " << want.size() << ": "
                    << got.substr(at > 80 ? at - 80 : 0, 160) << " | " << want.substr(at > 80 ? at - 80 : 0, 160);
    }
  }
}

TEST_F(HeavyReadsBinary, PastTheLineRefusedWithRetryAfter) {
  const auto alone = get("/surface/envelopes");
  ASSERT_EQ(alone.status, 200) << alone.body;
  // More than any permit count and the line together can hold while the
  // first reads run.
  const int clients = static_cast<int>(HeavyReads::default_permits() + HeavyReads::kLine) + 100;
  const auto answers = crowd({"/surface/envelopes"}, clients);
  int ok = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
      EXPECT_EQ(timeless(a.body), timeless(alone.body));
    } else {
      ASSERT_EQ(a.status, 503) << a.body;
      ++refused;
      EXPECT_EQ(a.header("retry-after"), "1");
      EXPECT_EQ(a.body, R"({"error":"too many history reads in progress; try again shortly"})");
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GE(ok, static_cast<int>(HeavyReads::kLine));
  // The crowd gone, a read is admitted again at once.
  EXPECT_EQ(get("/surface/envelopes").status, 200);
}

// The permits follow the cores the process may run on, not the machine's.
TEST(HeavyReadsPermits, FollowTheCoresThisProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &before)) first = c;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const auto pinned = HeavyReads::default_permits();
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(HeavyReads::default_permits(),
            std::min<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&before)), store::PoolOptions{}.max_connections - 2));
}

}  // namespace
}  // namespace dadid::daemon::http
