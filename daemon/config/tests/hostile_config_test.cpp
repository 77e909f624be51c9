// Configuration files an attacker or a slip of the keyboard could produce,
// loaded through the built program: each is refused with a message naming
// what to fix, without a crash or a hang.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using dadid::testing::run_program;
using dadid::testing::RunResult;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

// Runs the program under coreutils' `timeout`, so a command that hangs fails
// the test with status 124 instead of stalling the suite. The bound only
// catches hangs: a sanitized program on two busy cores can take twenty
// seconds for an honest run.
RunResult run_bounded(const std::vector<std::string>& args, const TempDir& home) {
  // `timeout` takes its limit in seconds first, then the program and its arguments, so this order
  // is fixed. HOME points into the test's temporary directory, which keeps the developer's own
  // home out of the run.
  std::vector<std::string> all{"120", kBin};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/timeout", all, {{"HOME", home.path().string()}});
}

std::string base_config(const TempDir& home) {
  return "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\nledger_path = \"" +
         (home.path() / "data/ledger.sqlite").string() + "\"\n";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Covers each place TOML accepts a dotted key, since a limit applied to only some of them would
// let the others through. Two commands load every file, to show that both meet the same limit.
TEST(HostileConfig, OverlongKeyPathsAreParseErrorsForEveryLoader) {
  TempDir home;
  struct Case {
    std::string name;
    std::string text;
  };
  // One "k" plus 50,000 repeats of ".k" makes 50,001 parts, far beyond the limit of 128. The last
  // case below sits just past it: "identity", 127 times "a." and a final "a" make 129.
  const std::string deep_key = "k" + repeat(".k", 50'000);
  const std::vector<Case> cases = {
      {"dotted key", base_config(home) + deep_key + " = 1\n"},
      {"table header", base_config(home) + "[" + deep_key + "]\n"},
      {"array of tables header", base_config(home) + "[[" + deep_key + "]]\n"},
      {"inline table key", base_config(home) + "identity = { " + deep_key + " = 1 }\n"},
      {"129 parts", base_config(home) + "identity." + repeat("a.", 127) + "a = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home / "c.toml", c.text);
    const std::string config = (home / "c.toml").string();
    // The exit codes differ by command for the same parse error: `doctor` gives 2,
    // `validate-config` gives 1.
    auto doctor = run_bounded({"doctor", "--config", config}, home);
    EXPECT_EQ(doctor.exit_code, 2) << doctor.err;
    EXPECT_NE(doctor.err.find("daziv-ivozer: config error: parse TOML: a key path has more than 128 parts at line 4"),
              std::string::npos)
        << doctor.err.substr(0, 300);
    auto validate = run_bounded({"validate-config", "--config", config}, home);
    EXPECT_EQ(validate.exit_code, 1);
    EXPECT_NE(validate.err.find("parse TOML: a key path has more than 128 parts"), std::string::npos);
  }
}

// The accepting side of the limit: "identity", 126 times "a." and a final "a" make exactly 128
// parts. Each run of dots in a string or comment is longer than 128, so a count that failed to
// skip quoted text or comments would refuse this file.
TEST(HostileConfig, KeysUpToTheBoundAndDotsInValuesStillLoad) {
  TempDir home;
  // 128 parts, a float, and dots inside strings of every kind and a comment.
  const std::string text = base_config(home) + "rule_pack_path = \"" + repeat(".", 5000) + "\"\n" +
                           "replay_fixture_dir = '" + repeat(".", 5000) + "'\n" + "# " + repeat(".", 5000) + "\n" +
                           "identity." + repeat("a.", 126) + "a = 1.5\n" + "stakes = [\"\"\"" + repeat(".", 300) +
                           "\"\"\", '''" + repeat(".", 300) + "''', 2.5]\n";
  write_file(home / "c.toml", text);
  auto r = run_bounded({"validate-config", "--config", (home / "c.toml").string()}, home);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
}

TEST(HostileConfig, ControlCharactersInTokensAreRefusedWithoutShowingThem) {
  TempDir home;
  dadid::testing::MockHttpServer daemon;
  // The configuration points at the mock server, so a request sent in spite of the bad token would
  // be recorded there.
  const std::string bind = "127.0.0.1:" + std::to_string(daemon.port());
  const std::string head = "bind_addr = \"" + bind + "\"\nledger_path = \"" + (home.path() / "l.sqlite").string() +
                           "\"\n";
  struct Case {
    std::string key;
    std::string tokens;
  };
  // The doubled backslashes put TOML escapes in the file, so the control characters appear only
  // once the string is decoded. U+0085 lies outside ASCII, and a tab is refused although TOML
  // permits it in strings.
  const std::vector<Case> cases = {
      {"bearer_token", "bearer_token = \"tok\\r\\nX-Injected: yes\"\n"},
      {"control_token", "bearer_token = \"b\"\ncontrol_token = \"c\\nX-Injected: yes\"\n"},
      {"capture_token", "bearer_token = \"b\"\ncapture_token = \"X-Injected\\u0000yes\"\n"},
      {"bearer_token", "bearer_token = \"X-Injected\\u0085yes\"\n"},
      {"bearer_token", "bearer_token = \"X-Injected\\tyes\"\n"},
  };
  // Gives the drain an event to deliver; with an empty spool, the absence of requests would prove
  // nothing.
  write_file(home / "spool/e.json", "{\"id\":1}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    write_file(home / "c.toml", c.tokens + head);
    auto r = run_bounded({"spool-drain", "--config", (home / "c.toml").string(), "--spool-dir",
                          (home / "spool").string()},
                         home);
    EXPECT_EQ(r.exit_code, 1);
    // Comparing the whole of stderr, not searching it, also proves that no part of the token is
    // printed.
    EXPECT_EQ(r.err, "daziv-ivozer: config error: " + c.key + " must not contain control characters\n");
  }
  // Checked after the loop, so it covers every case: a refused configuration sends nothing and
  // leaves the spooled event in place for a later drain.
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(fs::exists(home / "spool/e.json"));
}

TEST(HostileConfig, NulInAnyPathKeyIsRefusedNamingTheKey) {
  TempDir home;
  const std::string tokens = "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:4321\"\n";
  const std::string ledger = "ledger_path = \"" + (home.path() / "l.sqlite").string() + "\"\n";
  // TOML decodes the escape to a NUL byte. Code treating the path as a C string would stop there
  // and see only ".../real".
  const std::string nul = "\"" + home.path().string() + "/real\\u0000.archive\"";
  struct Case {
    std::string key;
    std::string text;
  };
  // Sections come last in each text because keys after a table header belong to that table. The
  // index in `watched_repos[1].path` counts from zero, so the valid first entry shows that the
  // message names the right one.
  const std::vector<Case> cases = {
      {"ledger_path", tokens + "ledger_path = " + nul + "\n"},
      {"rule_pack_path", tokens + ledger + "rule_pack_path = " + nul + "\n"},
      {"replay_fixture_dir", tokens + ledger + "replay_fixture_dir = " + nul + "\n"},
      {"claude_projects_dir", tokens + ledger + "claude_projects_dir = " + nul + "\n"},
      {"model_key_file_path", tokens + ledger + "model_key_file_path = " + nul + "\n"},
      {"watched_repos[1].path", tokens + ledger + "[[watched_repos]]\npath = \"/a\"\npoll_interval_secs = 5\n" +
                                    "[[watched_repos]]\npath = " + nul + "\npoll_interval_secs = 5\n"},
      {"raw_storage.key_file_path", tokens + ledger + "[raw_storage]\nkey_file_path = " + nul + "\n"},
      {"whisper.scorer.artifact_path",
       tokens + ledger + "[whisper.scorer]\nkind = \"slm\"\nartifact_path = " + nul + "\n"},
  };
  // Makes the cut-off path exist, so a loader that dropped everything after the NUL would find a
  // real directory there.
  fs::create_directories(home / "real");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    write_file(home / "c.toml", c.text);
    auto r = run_bounded({"validate-config", "--config", (home / "c.toml").string()}, home);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "daziv-ivozer: config error: " + c.key + " must not contain a NUL character\n");
  }
}

TEST(HostileConfig, UnreadableConfigsNameTheFileAndNeverHang) {
  TempDir home;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang until the time limit.
  const fs::path fifo = home / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In UTF-8 the byte 0xE9 starts a three-byte sequence, but a quote follows it, so the text
  // cannot be decoded.
  write_file(home / "latin1.toml", "bearer_token = \"\xe9\"\n");
  fs::create_directories(home / "dir.toml");
  struct Case {
    fs::path path;
    std::string reason;
  };
  // A missing file names the command that writes it, and doctor reports it
  // as a failed check.
  const fs::path missing = home / "missing.toml";
  // A missing file gives exit code 1 and an empty stderr here, unlike the unreadable files below,
  // where `doctor` exits with 2 and prints the error.
  auto doctor = run_bounded({"doctor", "--config", missing.string()}, home);
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_EQ(doctor.err, "");
  auto drain = run_bounded({"spool-drain", "--config", missing.string()}, home);
  EXPECT_EQ(drain.exit_code, 1);
  EXPECT_EQ(drain.err, "daziv-ivozer: io error: configuration file " + missing.string() +
                           " not found; `daziv-ivozer init` writes it\n");
  const std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {home / "dir.toml", "Is a directory"},
      {home / "latin1.toml", "stream did not contain valid UTF-8"},
  };
  // Both commands must print the same line for each file; only their exit codes differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string expected = "daziv-ivozer: io error: " + c.path.string() + ": " + c.reason + "\n";
    auto doctor = run_bounded({"doctor", "--config", c.path.string()}, home);
    EXPECT_EQ(doctor.exit_code, 2);
    EXPECT_EQ(doctor.err, expected);
    auto drain = run_bounded({"spool-drain", "--config", c.path.string()}, home);
    EXPECT_EQ(drain.exit_code, 1);
    EXPECT_EQ(drain.err, expected);
  }
}

TEST(HostileConfig, ALedgerThatIsNotADatabaseIsNamed) {
  TempDir home;
  // Must be the path `base_config` names as the ledger. A SQLite file begins with a fixed header,
  // so 4096 bytes of "x" are recognised as something else.
  write_file(home / "data/ledger.sqlite", std::string(4096, 'x'));
  write_file(home / "c.toml", base_config(home));
  auto r = run_bounded({"diagnose", "--config", (home / "c.toml").string()}, home);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("database error: connect: " + (home.path() / "data/ledger.sqlite").string() +
                       ": file is not a database"),
            std::string::npos)
      << r.err;
}
