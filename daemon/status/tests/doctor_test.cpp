// `doctor` (with `audit-export` alongside) driven through the built program
// on a temporary HOME.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/sqlite/ledger.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using dadid::testing::run_program;
using dadid::testing::write_file;

namespace {

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

using dadid::testing::git;

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = home_ / "src" / "app";
    dadid::testing::make_repo_with_one_commit(repo_);
  }

  void write_config(const std::string& bind) {
    home_.write_config(bind, "[[watched_repos]]\npath = \"" + repo_.string() + "\"\npoll_interval_secs = 5\n");
  }

  dadid::testing::RunResult run(const std::vector<std::string>& args) {
    return run_program(kBin, args, home_.env());
  }
  dadid::testing::RunResult doctor(bool json = false) {
    std::vector<std::string> args{"doctor", "--config", home_.config().string()};
    if (json) args.push_back("--json");
    return run(args);
  }

  // The configuration and ledger sit at their default places under HOME.
  dadid::testing::ConfigHome home_;
  fs::path repo_;
};

}  // namespace

TEST_F(Doctor, LedgerLifecycleThroughTheCommands) {
  MockHttpServer daemon([](const RecordedRequest&) { return MockResponse{200, "ok", "text/plain"}; });
  const std::string bind = "127.0.0.1:" + std::to_string(daemon.port());
  write_config(bind);

  // No ledger yet: reported, not created.
  auto r = doctor();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  [FAIL] ledger         not found at " + home_.ledger().string() +
                       "\n         → fix: start the daemon (`daziv-ivozer serve --config <cfg>`) to create it\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [INFO] audit_chain    skipped (ledger unavailable)\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home_.ledger()));
  EXPECT_FALSE(fs::exists(home_.ledger().parent_path()));

  // audit-export creates and migrates the ledger, and prints nothing.
  r = run({"audit-export", "--config", home_.config().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(fs::exists(home_.ledger()));

  // Everything passes now; the chain is empty.
  r = doctor(true);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\"storeId\": \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("      \"name\": \"audit_chain\",\n      \"status\": \"info\",\n"
                       "      \"detail\": \"empty (no records yet)\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"detail\": \"responding at " + bind + "\""), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));

  std::string stored;
  {
    auto pool = store::open_ledger(home_.ledger());
    ASSERT_TRUE(pool);
    auto rec = pool->with_transaction([](store::Connection& conn) -> Result<store::AuditRecord> {
      store::AuditRecord a;
      a.id = "aud-1";
      a.occurred_at = "2026-01-01T00:00:00.000Z";
      a.actor = "user:test";
      a.action = store::AuditAction::kGuidanceIssued;
      a.target_id = "g-1";
      return store::AuditStore::append_with_id(conn, a);
    });
    ASSERT_TRUE(rec) << rec.error().display();
    stored = store::write_audit_json(*rec);
  }
  r = doctor();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  [PASS] audit_chain    1 records, hash chain intact\n"), std::string::npos) << r.out;

  r = run({"audit-export", "--config", home_.config().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, stored + "\n");

  // Any edit of the stored row breaks the chain.
  {
    auto pool = store::open_ledger(home_.ledger());
    ASSERT_TRUE(pool);
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec_script("UPDATE audit SET raw_json = replace(raw_json, '\"g-1\"', '\"g-2\"')", "t"));
  }
  r = doctor();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  [FAIL] audit_chain    hash chain BROKEN\n         → fix: do NOT wipe the ledger; capture "
                       "`daziv-ivozer audit-export` and file a bug\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Doctor, FullHumanReport) {
  MockHttpServer daemon([](const RecordedRequest&) { return MockResponse{500, "no", "text/plain"}; });
  const std::string bind = "127.0.0.1:" + std::to_string(daemon.port());
  write_config(bind);
  ASSERT_TRUE(store::open_ledger(home_.ledger()));
  auto head = run_program("/usr/bin/git", {"-C", repo_.string(), "rev-parse", "HEAD"}).out.substr(0, 8);
  auto r = doctor();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "daziv-ivozer doctor (v0.1.0)\n"
                   "  [PASS] ledger         " + home_.ledger().string() + "\n"
                   "  [PASS] repo_linked    app@" + head + "\n"
                   "  [INFO] audit_chain    empty (no records yet)\n"
                   "  [INFO] agent_wired    no watched repo has a daziv-ivozer .mcp.json — run `install-mcp`\n"
                   "  [INFO] workspace      local-only (hosted is opt-in)\n"
                   "  [FAIL] daemon_running unhealthy: HTTP 500\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Doctor, ConfigurationProblemsExitTwo) {
  fs::remove(home_.config());
  auto r = doctor();  // no file at all
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("daziv-ivozer: io error: ")) << r.err;

  write_file(home_.config(), "bearer_token = \"\"\nbind_addr = \"127.0.0.1:1\"\nledger_path = \"/x/l.sqlite\"\n");
  r = doctor(true);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "daziv-ivozer: config error: bearer_token is required and must be non-empty\n");
}

TEST_F(Doctor, UnwritableReportIsNotSuccess) {
  write_config("127.0.0.1:1");
  for (const bool json : {false, true}) {
    // Standard output is a full device: the report is lost, so doctor says so.
    auto r = run_program("/bin/sh",
                         {"-c", std::string("exec \"$0\" doctor --config \"$1\" ") + (json ? "--json " : "") + ">/dev/full",
                          kBin, home_.config().string()},
                         home_.env());
    EXPECT_EQ(r.exit_code, 2) << json;
    EXPECT_EQ(r.err, "daziv-ivozer: io error: No space left on device\n") << json;
  }
}
