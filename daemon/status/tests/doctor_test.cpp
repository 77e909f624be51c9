// `doctor` (with `audit-export` alongside) driven through the built program
// on a temporary HOME.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/config_home.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon;
using dadid::testing::BackgroundProcess;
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
  // No file at all is a failed check (AMissingConfigurationFileIsNamedWithItsRemedy);
  // a file that cannot be used ends the command.
  write_file(home_.config(), "bearer_token = \"\"\nbind_addr = \"127.0.0.1:1\"\nledger_path = \"/x/l.sqlite\"\n");
  auto r = doctor(true);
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

// Whatever the umask, the ledger comes out owner-only: its folder 0700, the
// file and the side files SQLite makes beside it 0600.
TEST_F(Doctor, TheLedgerAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  write_config("127.0.0.1:9");
  const mode_t old = ::umask(0);
  const auto r = run({"audit-export", "--config", home_.config().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  {
    // The daemon's own open, with writes, so the -wal and -shm files exist.
    auto pool = store::open_ledger(home_.ledger());
    ::umask(old);
    ASSERT_TRUE(pool) << pool.error().display();
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(home_.ledger().parent_path()), fs::perms::owner_all);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      const fs::path p = home_.ledger().string() + suffix;
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(mode(p), fs::perms::owner_read | fs::perms::owner_write) << p;
    }
  }
  ::umask(old);
}

// A ledger others can read is reported with the chmod that fixes it, and its
// mode is left as it was.
TEST_F(Doctor, WarnsOfALedgerOthersCanReadAndNamesTheFix) {
  MockHttpServer daemon([](const RecordedRequest&) { return MockResponse{200, "ok", "text/plain"}; });
  write_config("127.0.0.1:" + std::to_string(daemon.port()));
  ASSERT_EQ(run({"audit-export", "--config", home_.config().string()}).exit_code, 0);
  auto r = doctor();
  EXPECT_EQ(r.out.find("ledger_mode"), std::string::npos) << r.out;

  fs::permissions(home_.ledger(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  r = doctor();
  EXPECT_NE(r.out.find("  [INFO] ledger_mode    warning: readable by other users, and it holds captured prompts; "
                       "run `chmod 600 " + home_.ledger().string() + "`\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fs::status(home_.ledger()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A configuration file that is not there: the commands name the path and
// the command that writes it, and doctor reports it as a failed check.
TEST_F(Doctor, AMissingConfigurationFileIsNamedWithItsRemedy) {
  const fs::path missing = home_.path() / "nowhere" / "config.toml";
  const std::string message = "configuration file " + missing.string() + " not found; `daziv-ivozer init` writes it";
  auto r = run({"validate-config", "--config", missing.string()});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;

  r = run({"doctor", "--config", missing.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("  [FAIL] config         " + message + "\n         → fix: run `daziv-ivozer init`\n"),
            std::string::npos)
      << r.out << r.err;
  r = run({"doctor", "--json", "--config", missing.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\"status\": \"fail\""), std::string::npos) << r.out;
}

// Ports the listener would take as "any port", wrap or fail to resolve are refused by name:
// doctor stops at the configuration instead of looking for a daemon, and
// serve exits instead of listening where nobody would find it.
TEST_F(Doctor, PortsOutsideTheRangeAreConfigurationErrors) {
  // A second colon: all after the host is the port, so no resolver ever
  // sees "127.0.0.1:27154" as a host name.
  for (const std::string bind : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:0", "[::1]:000",
                                 "127.0.0.1:27154:1", "[::1]:27154:1"}) {
    SCOPED_TRACE(bind);
    write_config(bind);
    const std::string message = "bind_addr port must be a number from 1 to 65535; got \"" + bind + "\"";
    const auto r = run({"validate-config", "--config", home_.config().string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;

    const auto d = run({"doctor", "--config", home_.config().string()});
    EXPECT_EQ(d.exit_code, 2) << d.out;
    EXPECT_NE(d.err.find("daziv-ivozer: config error: " + message), std::string::npos) << d.err;
    EXPECT_EQ(d.out.find("not running"), std::string::npos) << d.out;

    BackgroundProcess serve(kBin, {"serve", "--config", home_.config().string()}, home_.env());
    EXPECT_EQ(serve.wait(std::chrono::seconds(30)), 1);
    // The exit closes the pipe, so this reads to the end of what was written.
    EXPECT_TRUE(serve.wait_for_line(BackgroundProcess::Stream::kErr, "daziv-ivozer: config error: " + message,
                                    std::chrono::seconds(5)));
  }
}
