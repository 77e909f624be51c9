// `diagnose` driven through the built program.
#include "daemon/diagnostics/diagnose.hpp"


#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon;
using dadid::testing::ConfigHome;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::run_with_unwritable_stdout;
using dadid::testing::StdoutSink;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

using dadid::testing::git;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position
// and the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Stores one record under the caller's id in a transaction of its own. A failed ASSERT leaves only
// this helper, not the test that called it.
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
  // One watched path is a real repository with a commit; the other, created below, is a plain
  // directory, so opening it as a repository fails and the report has an error to show.
  dadid::testing::make_repo_with_one_commit(repo);
  write_file(repo / ".mcp.json", R"({"mcpServers":{"vudiri-dadid":{"command":"daziv-ivozer","args":["mcp"]}}})");
  fs::create_directories(tmp / "not-a-repo");
  {
    // The block ends the test's own use of the ledger before the program opens the same file. The
    // two records give the report an audit chain that is not empty.
    auto pool = store::open_ledger(tmp / "data" / "ledger.sqlite");
    ASSERT_TRUE(pool);
    append_audit(*pool, "aud-1");
    append_audit(*pool, "aud-2");
  }
  const std::string t = tmp.path().string();
  // The rule pack path sits in single quotes, a TOML literal string, so its double quotes and
  // backslash reach the program unchanged. The report must then escape them: rules "v2"\pack.toml
  // is shown as rules \"v2\"\\pack.toml.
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
  // Takes the text between the marker and the end of its line, to be put into the expected report
  // below.
  const std::string git_error = run.out.substr(at + marker.size(), eol - at - marker.size());

  // The golden file holds placeholders for what differs between runs, the temporary directory and
  // the library's message; after they are filled in, the comparison is exact, spaces included.
  std::string expected = read_file(fs::path(DADID_SOURCE_DIR) / "daemon/diagnostics/tests/golden/diagnose.txt");
  replace_all(expected, "{TMP}", t);
  replace_all(expected, "{GITERROR}", git_error);
  EXPECT_EQ(run.out, expected);
  // An empty message would still match the golden text, as the placeholder would be filled with
  // nothing, so it is ruled out separately.
  EXPECT_FALSE(git_error.empty());
}

// Neither the directory new nor the ledger exists beforehand; running the command creates both.
TEST(Diagnose, FreshLedgerIsCreatedWithZeroCounts) {
  const ConfigHome tmp({.config = "c.toml", .ledger = "new/ledger.sqlite"});
  auto run = run_program(kBin, {"diagnose", "--config", tmp.config().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;  // failing checks do not fail the command
  EXPECT_TRUE(fs::exists(tmp / "new" / "ledger.sqlite"));
  EXPECT_NE(run.out.find("  rule_pack_path:  None\n  memory_backend:  None\n"), std::string::npos) << run.out;
  // Names are padded to 14 columns and one space follows, so events, with six letters, has nine
  // spaces before its count.
  EXPECT_NE(run.out.find("ledger:\n  events         0\n  guidance       0\n  feedback       0\n  audit          0\n"
                         "  memory_atoms   0\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  repo_linked    Fail  no [[watched_repos]]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  audit_chain    Info  empty (no records yet)\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("daemon_running"), std::string::npos) << "the probe belongs to doctor alone";
}

// The configuration has no bearer_token and does not load. The heading is already out by then, so
// standard output holds exactly those two lines and the error goes to standard error.
TEST(Diagnose, ConfigurationFailureKeepsTheHeading) {
  TempDir tmp;
  write_file(tmp / "c.toml", "bind_addr = \"127.0.0.1:4321\"\nledger_path = \"/x/l.sqlite\"\n");
  auto run = run_program(kBin, {"diagnose", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "daziv-ivozer diagnose\nversion: 0.1.0\n");
  EXPECT_TRUE(run.err.starts_with("daziv-ivozer: config error: ")) << run.err;
  // One newline means that the whole error fits on a single line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST(Diagnose, LedgerThatCannotBeOpenedFails) {
  const ConfigHome tmp({.config = "c.toml", .ledger = "ledger.sqlite"});
  // 4096 bytes of x do not begin with SQLite's file header, so the file exists but is no database.
  // The configuration section comes before the ledger is opened, which is why the output ends with
  // its last line.
  write_file(tmp.ledger(), std::string(4096, 'x'));
  auto run = run_program(kBin, {"diagnose", "--config", tmp.config().string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.ends_with("  memory_backend:  None\n")) << run.out;
  EXPECT_TRUE(run.err.starts_with("daziv-ivozer: database error: ")) << run.err;
}

TEST(Diagnose, OptionalValueForm) {
  using diagnostics::optional_value;
  EXPECT_EQ(optional_value(std::nullopt), "None");
  EXPECT_EQ(optional_value("sqlite"), "Some(\"sqlite\")");
  EXPECT_EQ(optional_value("a\"b\\c\nd\te\x01\x7f" "é"), "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}\\u{7f}é\")");
  // An empty string stays distinct from an absent value, which shows as None.
  EXPECT_EQ(optional_value(""), "Some(\"\")");
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends a process before it can
// report anything. The test expects an ordinary exit with code 1 and a message instead.
TEST(Diagnose, UnwritableOutputIsNotSuccess) {
  const ConfigHome tmp;
  // Standard output is a pipe whose reader is already gone, then a full device.
  const std::vector<std::string> args{"diagnose", "--config", tmp.config().string()};
  auto r = run_with_unwritable_stdout(StdoutSink::ClosedPipe, kBin, args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daziv-ivozer: io error: Broken pipe\n");
  // Buffered output can seem to succeed until it is flushed, so a full device may show only at the
  // end of the report.
  r = run_with_unwritable_stdout(StdoutSink::FullDevice, kBin, args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "daziv-ivozer: io error: No space left on device\n");
}
