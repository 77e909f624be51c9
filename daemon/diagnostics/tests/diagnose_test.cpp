// `diagnose` driven through the built program.
#include "daemon/diagnostics/diagnose.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

using dadid::testing::git;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

void append_audit(const store::LedgerPool& pool, const std::string& id) {
  auto r = pool.with_transaction([&](store::Connection& conn) -> Result<store::AuditRecord> {
    store::AuditRecord rec;
    rec.id = id;
    rec.occurred_at = "2026-01-01T00:00:00.000Z";
    rec.actor = "user:test";
    rec.action = store::AuditAction::kGuidanceIssued;
    return store::AuditStore::append_with_id(conn, rec);
  });
  ASSERT_TRUE(r) << r.error().display();
}

}  // namespace

TEST(Diagnose, PrintsTheWholeReport) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / "a.txt", "a");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  write_file(repo / ".mcp.json", R"({"mcpServers":{"vudiri-dadid":{"command":"daziv-ivozer","args":["mcp"]}}})");
  fs::create_directories(tmp / "not-a-repo");
  {
    auto pool = store::open_ledger(tmp / "data" / "ledger.sqlite");
    ASSERT_TRUE(pool);
    append_audit(*pool, "aud-1");
    append_audit(*pool, "aud-2");
  }
  const std::string t = tmp.path().string();
  write_file(tmp / "c.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\n"
                             "ledger_path = \"" + t + "/data/ledger.sqlite\"\n"
                             "rule_pack_path = '" + t + "/rules \"v2\"\\pack.toml'\n"
                             "memory_backend = \"sqlite\"\n"
                             "[[watched_repos]]\npath = \"" + t + "/repo\"\npoll_interval_secs = 5\n"
                             "[[watched_repos]]\npath = \"" + t + "/not-a-repo\"\npoll_interval_secs = 5\n"
                             "[workspace]\nid = \"ws-42\"\nbearer_token = \"wt\"\ncontrol_plane_url = \"https://example.invalid\"\n[workspace.sync]\n");

  auto run = run_program(kBin, {"diagnose", "--config", (tmp / "c.toml").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // The Git library's wording is not ours to pin; everything else is.
  const std::string marker = "cannot open repo at " + t + "/not-a-repo: ";
  const auto at = run.out.find(marker);
  ASSERT_NE(at, std::string::npos) << run.out;
  const auto eol = run.out.find('\n', at);
  const std::string git_error = run.out.substr(at + marker.size(), eol - at - marker.size());

  std::string expected = read_file(fs::path(DADID_SOURCE_DIR) / "daemon/diagnostics/tests/golden/diagnose.txt");
  replace_all(expected, "{TMP}", t);
  replace_all(expected, "{GITERROR}", git_error);
  EXPECT_EQ(run.out, expected);
  EXPECT_FALSE(git_error.empty());
}

TEST(Diagnose, FreshLedgerIsCreatedWithZeroCounts) {
  TempDir tmp;
  write_file(tmp / "c.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" +
                                 (tmp / "new" / "ledger.sqlite").string() + "\"\n");
  auto run = run_program(kBin, {"diagnose", "--config", (tmp / "c.toml").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;  // failing checks do not fail the command
  EXPECT_TRUE(fs::exists(tmp / "new" / "ledger.sqlite"));
  EXPECT_NE(run.out.find("  rule_pack_path:  None\n  memory_backend:  None\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ledger:\n  events         0\n  guidance       0\n  feedback       0\n  audit          0\n"
                         "  memory_atoms   0\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  repo_linked    Fail  no [[watched_repos]]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  audit_chain    Info  empty (no records yet)\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("daemon_running"), std::string::npos) << "the probe belongs to doctor alone";
}

TEST(Diagnose, ConfigurationFailureKeepsTheHeading) {
  TempDir tmp;
  write_file(tmp / "c.toml", "bind_addr = \"127.0.0.1:4321\"\nledger_path = \"/x/l.sqlite\"\n");
  auto run = run_program(kBin, {"diagnose", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "daziv-ivozer diagnose\nversion: 0.1.0\n");
  EXPECT_TRUE(run.err.starts_with("daziv-ivozer: config error: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST(Diagnose, LedgerThatCannotBeOpenedFails) {
  TempDir tmp;
  write_file(tmp / "ledger.sqlite", std::string(4096, 'x'));
  write_file(tmp / "c.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" +
                                 (tmp / "ledger.sqlite").string() + "\"\n");
  auto run = run_program(kBin, {"diagnose", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.ends_with("  memory_backend:  None\n")) << run.out;
  EXPECT_TRUE(run.err.starts_with("daziv-ivozer: database error: ")) << run.err;
}

TEST(Diagnose, OptionalValueForm) {
  using diagnostics::optional_value;
  EXPECT_EQ(optional_value(std::nullopt), "None");
  EXPECT_EQ(optional_value("sqlite"), "Some(\"sqlite\")");
  EXPECT_EQ(optional_value("a\"b\\c\nd\te\x01\x7f" "é"), "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}é\")");
  EXPECT_EQ(optional_value(""), "Some(\"\")");
}

TEST(Diagnose, UnwritableOutputIsNotSuccess) {
  TempDir tmp;
  write_file(tmp / "c.toml", "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" +
                                 (tmp / "ledger.sqlite").string() + "\"\n");
  // Standard output is a pipe whose reader is already gone.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const fs::path err_path = tmp / "err.txt";
  const std::string config = (tmp / "c.toml").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execl(kBin.c_str(), kBin.c_str(), "diagnose", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(err_path), "daziv-ivozer: io error: Broken pipe\n");
}
