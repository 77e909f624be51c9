// The setup commands fed what a cloned repository, a racing script or a
// mistyped option can put in front of them, through the built program on a
// temporary HOME: no crash, no hang, and nothing outside the project or the
// program's own files is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/secrets/keychain.hpp"
#include "daemon/setup/tests/setup_test_support.hpp"

namespace fs = std::filesystem;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::RunResult;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::setup_testing::count_of;
using dadid::setup_testing::kBin;
using dadid::setup_testing::make_repo;
using dadid::setup_testing::token_of;

// Under coreutils' `timeout`: a hang fails the test with status 124. The
// bound only catches hangs: a sanitized program on two busy cores can take
// twenty seconds for an honest run.
RunResult run_bounded(const std::vector<std::string>& args, const TempDir& home, const std::string& input = {}) {
  // timeout reads its bound in seconds first, then the program, then that program's own arguments,
  // so these two must come before `args`.
  std::vector<std::string> all{"120", kBin};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/usr/bin/timeout", all, {{"HOME", home.path().string()}}, input);
}

// The ledger path has to stay the last element: the test for paths that are not UTF-8 swaps in a
// bad one through args.back().
std::vector<std::string> init_args(const TempDir& home, const fs::path& repo) {
  return {"init",     "--non-interactive", "--repo", repo.string(), "--config", (home / "c.toml").string(),
          "--ledger", (home / "l.sqlite").string()};
}

// install-mcp only needs its configuration to exist.
std::vector<std::string> install_args(const TempDir& home, const fs::path& project) {
  // A lone "x" is not valid TOML, so an install that succeeds with this file cannot have parsed
  // it.
  if (!fs::exists(home / "i.toml")) write_file(home / "i.toml", "x");
  return {"install-mcp", "--config", (home / "i.toml").string(), "--project", project.string()};
}

}  // namespace

// A cloned repository decides what its .mcp.json holds.
TEST(HostileMcpJson, DeepNestingIsRefusedBeforeAnyRewrite) {
  TempDir home;
  make_repo(home / "r");
  // The document is balanced and 100,001 levels deep counting the outer object. A parser that
  // recurses once per level could run out of stack, which would end the program by a signal
  // instead of the exit code 1 expected below.
  const std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  const std::string refusal =
      "daziv-ivozer: config error: existing .mcp.json nests arrays or objects more than 512 levels deep; refusing "
      "to rewrite it\n";
  for (const auto& args : {init_args(home, home / "r"), install_args(home, home / "r")}) {
    SCOPED_TRACE(args.front());
    // Written anew for each command, so the second one meets the same bytes whatever the first one
    // did.
    write_file(home / "r/.mcp.json", deep);
    auto r = run_bounded(args, home);
    EXPECT_EQ(r.exit_code, 1);
    // Just the end of the error output is compared, which leaves a command free to print other
    // lines before the refusal.
    EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
    EXPECT_EQ(read_file(home / "r/.mcp.json"), deep);
  }
  // 512 levels are still an ordinary document.
  const std::string fine = "{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
  // The outer object is level 1 and the 511 arrays bring the depth to exactly 512. The refusal
  // speaks of more than 512, so this is the deepest document that must still be rewritten.
  write_file(home / "r/.mcp.json", fine);
  auto ok = run_bounded(install_args(home, home / "r"), home);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(read_file(home / "r/.mcp.json").find("vudiri-dadid"), std::string::npos);
}

// The same refusal is expected from the two commands that add an entry and the two that remove
// one, since a removal rewrites the file behind the link just as an install does.
TEST(HostileMcpJson, LinksLeavingTheProjectAreRefusedAndLinksInsideAreFollowed) {
  TempDir home;
  make_repo(home / "r");
  const std::string settings = "{\"theme\": \"dark\"}\n";
  write_file(home / ".config/otherapp/settings.json", settings);
  fs::create_symlink("../.config/otherapp/settings.json", home / "r/.mcp.json");
  // The message names resolved paths. Taking the canonical form here keeps the comparison right
  // even when the temporary directory is itself reached through a link.
  const std::string target = fs::canonical(home / ".config/otherapp/settings.json").string();
  const std::string project = fs::canonical(home / "r").string();
  for (const auto& args : {init_args(home, home / "r"), install_args(home, home / "r"),
                           std::vector<std::string>{"install-mcp", "--remove", "--project", (home / "r").string()},
                           std::vector<std::string>{"init", "--uninstall", "--project", (home / "r").string(),
                                                    "--config", (home / "none.toml").string()}}) {
    // The first argument alone is ambiguous, as init and install-mcp each run twice; the second
    // tells them apart, for example `init --non-interactive` from `init --uninstall`.
    SCOPED_TRACE(args.front() + " " + args[1]);
    auto r = run_bounded(args, home);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("daziv-ivozer: config error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is a symbolic link to " + target + ", outside the project folder " + project), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(home / ".config/otherapp/settings.json"), settings);
  }

  // A link to a file inside the project is the project's own business.
  fs::remove(home / "r/.mcp.json");
  // fs::remove above deleted the link and not the settings file it pointed to, so the name is free
  // for a second link.
  write_file(home / "r/config/mcp.json", "{}");
  fs::create_symlink("config/mcp.json", home / "r/.mcp.json");
  auto inside = run_bounded(install_args(home, home / "r"), home);
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  // A rename onto .mcp.json itself would have put a regular file in place of the link. The link
  // must stay, and the new entry must show up in the file it names.
  EXPECT_TRUE(fs::is_symlink(home / "r/.mcp.json"));
  EXPECT_NE(read_file(home / "r/config/mcp.json").find("vudiri-dadid"), std::string::npos);
}

// Each run reads .mcp.json, adds its entry and writes the whole file back. If two runs read the
// same state, the later write would drop the earlier entry, so a count below 20 at the end means
// an update was lost.
TEST(HostileMcpJson, ConcurrentInstallsKeepEveryEntry) {
  TempDir home;
  fs::create_directories(home / "p");
  constexpr int kRuns = 20;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      auto args = install_args(home, home / "p");
      args.push_back("--name");
      // Distinct names keep the entries from replacing one another, which is what makes the final
      // count comparable with kRuns.
      args.push_back("server-" + std::to_string(i));
      results[static_cast<std::size_t>(i)] = run_bounded(args, home);
    });
  }
  // The joins come before the results and the file are read, and before `home`, which the threads
  // hold by reference, goes away.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(read_file(home / "p/.mcp.json"));
  EXPECT_EQ(doc["mcpServers"].size(), static_cast<std::size_t>(kRuns));
}

// A FIFO where a file belongs would block a plain open() until a writer came.
TEST(HostileFiles, FifosAreRefusedWithoutHanging) {
  TempDir home;
  // A configuration with the token, address and ledger path that spool-drain loads below. Nothing
  // is ever posted to port 1, because the one spool entry cannot be read.
  write_file(home / "c.toml",
             "bearer_token = \"b\"\nbind_addr = \"127.0.0.1:1\"\nledger_path = \"" + (home / "l.sqlite").string() +
                 "\"\n");
  fs::create_directories(home / "p");
  // No writer ever opens this FIFO, so a blocking open for reading would wait until the timeout
  // and give status 124 instead of 1.
  ASSERT_EQ(::mkfifo((home / "p/.mcp.json").c_str(), 0600), 0);
  auto mcp = run_bounded(install_args(home, home / "p"), home);
  EXPECT_EQ(mcp.exit_code, 1);
  EXPECT_EQ(mcp.err, "daziv-ivozer: io error: " + (home / "p/.mcp.json").string() + ": not a regular file\n");

  // doctor reads the .mcp.json of every watched repository.
  make_repo(home / "r");
  ASSERT_EQ(::mkfifo((home / "r/.mcp.json").c_str(), 0600), 0);
  // The table goes after the copied keys because in TOML every key below a [[watched_repos]]
  // header belongs to that table.
  write_file(home / "d.toml", read_file(home / "c.toml") + "[[watched_repos]]\npath = \"" + (home / "r").string() +
                                  "\"\npoll_interval_secs = 5\n");
  auto doctor = run_bounded({"doctor", "--config", (home / "d.toml").string()}, home);
  // Exit code 1 with agent_wired still in the output shows that doctor carried on to its report
  // instead of stopping at the FIFO.
  EXPECT_EQ(doctor.exit_code, 1) << doctor.err;
  EXPECT_NE(doctor.out.find("agent_wired"), std::string::npos) << doctor.out;

  // A spool entry that is a FIFO is skipped like any unreadable file.
  fs::create_directories(home / "spool");
  // The name needs its .json ending: collect_spool_files passes over other names, and the skip
  // would then go untested.
  ASSERT_EQ(::mkfifo((home / "spool/a.json").c_str(), 0600), 0);
  auto drain = run_bounded({"spool-drain", "--config", (home / "c.toml").string(), "--spool-dir",
                            (home / "spool").string()},
                           home);
  // A skipped file is not a failure of the drain. drain_spool logs a warning, moves on and returns
  // 0, so the command still succeeds and prints its summary.
  EXPECT_EQ(drain.exit_code, 0) << drain.err;
  EXPECT_NE(drain.err.find("spool: failed to read file; skipping"), std::string::npos) << drain.err;
  EXPECT_NE(drain.err.find("spool-drain: 0 event(s) drained from"), std::string::npos);

  // A keychain item planted as a FIFO, owner-only like a real item.
  const fs::path item = home / ".local/share/daziv-ivozer/keychain/dev.vudiri.daziv-ivozer";
  fs::create_directories(item);
  // Both folders are made owner-only like the FIFO inside them, which leaves the file type as the
  // thing to object to.
  fs::permissions(home / ".local/share/daziv-ivozer/keychain", fs::perms::owner_all);
  fs::permissions(item, fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((item / "bearer-token").c_str(), 0600), 0);
  auto get = run_bounded({"keychain", "get"}, home);
  EXPECT_EQ(get.exit_code, 1);
  // Standard output must stay empty, so a script that captures the token gets nothing it could
  // mistake for one.
  EXPECT_EQ(get.out, "");
  EXPECT_NE(get.err.find("is not an owner-only regular file; refusing to use it"), std::string::npos) << get.err;
}

// No command loads the artifact key file yet (the daemon does at start), so
// the loader is driven directly.
TEST(HostileFiles, AnArtifactKeyFifoIsRefusedWithoutHanging) {
  TempDir dir;
  const fs::path key = dir / "artifact.key";
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  std::promise<dadid::daemon::Result<dadid::daemon::secrets::ArtifactKey>> promise;
  auto outcome = promise.get_future();
  // A detached thread with a promise lets the wait below give up after 20 seconds. A future from
  // std::async would block in its destructor, and a stuck open would then hang the test itself.
  std::thread([&promise, key] { promise.set_value(dadid::daemon::secrets::load_or_create_key_file(key)); }).detach();
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Give the blocked open its writer so the thread can end, then fail.
    const int fd = ::open(key.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader is waiting, so fd
    // may be -1 here.
    if (fd >= 0) ::close(fd);
    // FAIL returns from the test and destroys the promise, which the thread holds by reference, so
    // the thread has to deliver its result first.
    outcome.wait();
    FAIL() << "opening a FIFO key file blocked";
  }
  auto r = outcome.get();
  ASSERT_FALSE(r);
  // display() gives the bare message; the program name that starts the other expected messages is
  // put there by the command line.
  EXPECT_EQ(r.error().display(), "io error: " + key.string() + ": not a regular file");
}

TEST(HostileProvision, CommentedHeadersAreMatchedByTableName) {
  TempDir home;
  const fs::path dir = home / "app";
  auto first = run_bounded({"provision-app", "--data-dir", dir.string()}, home);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string cfg = (dir / "config.toml").string();
  std::string text = read_file(cfg);
  // Read before the edits, so that later runs can be checked for keeping the token instead of
  // making a new one.
  const std::string bearer = token_of(text, "bearer_token");
  // Valid user edits: a comment after each generated header, and spacing.
  text = std::regex_replace(text, std::regex("\n\\[scoring\\]\n"), "\n[ scoring ]  # my choices\n");
  text = std::regex_replace(text, std::regex("\n\\[raw_storage\\]\n"), "\n[raw_storage] # headless\n");
  // regex_replace changes every match, so all `enabled = true` lines in the file are switched off,
  // whatever section they are in.
  text = std::regex_replace(text, std::regex("enabled = true"), "enabled = false");
  write_file(cfg, text);
  // The edited file has to load by itself. Otherwise a failure in the loop below would say nothing
  // about how provision-app merges sections.
  ASSERT_EQ(run_bounded({"validate-config", "--config", cfg}, home).exit_code, 0);

  // The second pass takes the first one's output as its input, which catches a rewrite that adds
  // another copy of a section each time.
  for (int run = 0; run < 2; ++run) {
    auto again = run_bounded({"provision-app", "--data-dir", dir.string()}, home);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("\"bearer_token\":\"" + bearer + "\""), std::string::npos) << again.out;
    const std::string now = read_file(cfg);
    // The space before the bracket matches the user's spelling alone. The next check rules out the
    // generated `[scoring]` beside it, since TOML does not allow a table to be defined twice.
    EXPECT_EQ(count_of(now, "scoring ]"), 1u) << now;
    EXPECT_EQ(count_of(now, "\n[scoring]"), 0u) << now;
    // This text occurs in the generated header and in the user's commented one alike, so a count
    // of 1 means that no second copy was added.
    EXPECT_EQ(count_of(now, "raw_storage]"), 1u) << now;
    EXPECT_NE(now.find("enabled = false"), std::string::npos) << "the user's scoring choice survives";
  }
}

TEST(HostileProvision, AConfigThatLoadsIsNeverReplacedByOneThatDoesNot) {
  TempDir home;
  const fs::path dir = home / "app";
  ASSERT_EQ(run_bounded({"provision-app", "--data-dir", dir.string()}, home).exit_code, 0);
  const std::string cfg = (dir / "config.toml").string();
  // `["raw\u005Fstorage"]` names the generated table in a form the section
  // matcher does not decode, so the regenerated text would define it twice.
  const std::string loads = read_file(cfg) + "\n[\"raw\\u005Fstorage\"]\nttl_days = 3\n";
  // The pattern removes the generated header and the three lines below it. The escaped header,
  // which TOML reads as raw_storage, is then the table's single definition and the file loads.
  write_file(cfg, std::regex_replace(loads, std::regex("\n\\[raw_storage\\]\n[^\n]*\n[^\n]*\n[^\n]*\n"), "\n"));
  // Read back after the edit, so the last check compares the exact bytes that provision-app found.
  const std::string before = read_file(cfg);
  ASSERT_EQ(run_bounded({"validate-config", "--config", cfg}, home).exit_code, 0) << before;

  auto r = run_bounded({"provision-app", "--data-dir", dir.string()}, home);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("daziv-ivozer: config error: parse TOML: "), std::string::npos) << r.err;
  // The message separates the two texts: the parse error belongs to the regenerated one, while the
  // file on disk still loads. The regenerated text must therefore be parsed before it replaces
  // anything.
  EXPECT_NE(r.err.find("(in the regenerated text; " + cfg + " was left unchanged)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(cfg), before);
}

TEST(HostilePaths, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  TempDir home;
  // The byte 0xFF never occurs in valid UTF-8, yet Linux file systems commonly accept it in a
  // name, so the repository can really exist.
  const fs::path repo = home / "r\xff";
  make_repo(repo);
  auto init = run_bounded(init_args(home, repo), home);
  EXPECT_EQ(init.exit_code, 1);
  EXPECT_NE(init.err.find("daziv-ivozer: config error: watched repo "), std::string::npos) << init.err;
  EXPECT_NE(init.err.find(" is not valid UTF-8, so the configuration cannot record it as given"), std::string::npos);
  // Neither output may exist: a check made between the two writes would leave a half-finished
  // setup behind.
  EXPECT_FALSE(fs::exists(home / "c.toml"));
  EXPECT_FALSE(fs::exists(repo / ".mcp.json"));

  make_repo(home / "ok");
  auto args = init_args(home, home / "ok");
  // The repository is a good one this time, so the refusal has to come from the ledger path, the
  // last element of init_args.
  args.back() = (home / "l\xfe.sqlite").string();
  auto ledger = run_bounded(args, home);
  EXPECT_EQ(ledger.exit_code, 1);
  EXPECT_NE(ledger.err.find("config error: ledger path "), std::string::npos) << ledger.err;
  EXPECT_FALSE(fs::exists(home / "c.toml"));

  auto provision = run_bounded({"provision-app", "--data-dir", (home / "app\xff").string()}, home);
  EXPECT_EQ(provision.exit_code, 1);
  EXPECT_EQ(provision.out, "");
  EXPECT_NE(provision.err.find("config error: path contains invalid UTF-8 characters: "), std::string::npos)
      << provision.err;
  // The data folder itself must not appear either, so the path is checked before any directory is
  // created.
  EXPECT_FALSE(fs::exists(home / "app\xff"));

  // install-mcp records the configuration's path in .mcp.json the same way.
  write_file(home / "c\xff.toml", "x");
  fs::create_directories(home / "p");
  auto install =
      run_bounded({"install-mcp", "--config", (home / "c\xff.toml").string(), "--project", (home / "p").string()},
                  home);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.err.find("daziv-ivozer: config error: config path "), std::string::npos) << install.err;
  EXPECT_NE(install.err.find(" is not valid UTF-8, so .mcp.json cannot record it as given"), std::string::npos)
      << install.err;
  // The project folder is valid and exists, so a missing .mcp.json shows that the configuration
  // path was checked before the write.
  EXPECT_FALSE(fs::exists(home / "p/.mcp.json"));
}

// Whether init may replace a file that does not load depends on what the file holds: one with
// nothing to lose or with the generator's own first line is replaced, anything else is kept byte
// for byte.
TEST(HostileInit, AForeignFileAtTheConfigPathIsNeverOverwritten) {
  TempDir home;
  make_repo(home / "r");
  struct Case {
    std::string name;
    std::string content;
    bool replaced;
  };
  // The foreign TOML is well formed but is refused with the same wording as the ssh configuration.
  // In the last case the lone x breaks the syntax, and the generated comment above it is what
  // marks the file as replaceable.
  const std::vector<Case> cases = {
      {"ssh config", "Host example\n  HostName example.com\n  User me\n", false},
      {"foreign TOML", "[tool]\nname = \"x\"\n", false},
      {"empty file", "", true},
      {"generated file gone bad", "# Generated by `daziv-ivozer init`. bearer_token is a loopback-only secret;\nx\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets c.toml alone; the repository is shared, so it may already carry what an
    // earlier successful init wrote.
    write_file(home / "c.toml", c.content);
    auto r = run_bounded(init_args(home, home / "r"), home);
    if (c.replaced) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(read_file(home / "c.toml").find("bearer_token = "), std::string::npos);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(read_file(home / "c.toml"), c.content);
      EXPECT_NE(r.err.find("daziv-ivozer: config error: " + (home / "c.toml").string() +
                           " exists and is not a daziv-ivozer configuration (it does not load: parse TOML: "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("refusing to overwrite it. Move it away, or pass --config with another path"),
                std::string::npos);
    }
  }
  // Neither does a FIFO, and it does not hang the run.
  fs::remove(home / "c.toml");
  ASSERT_EQ(::mkfifo((home / "c.toml").c_str(), 0600), 0);
  auto fifo = run_bounded(init_args(home, home / "r"), home);
  EXPECT_EQ(fifo.exit_code, 1);
  // The reason is expected in parentheses inside a longer message, unlike install-mcp, whose whole
  // error output is the io error.
  EXPECT_NE(fifo.err.find("(" + (home / "c.toml").string() + ": not a regular file)"), std::string::npos)
      << fifo.err;
}

// Purging through a link removes the link and keeps the database, so the user must be told where
// the data still is. No c.toml is created here, which means the uninstall also has to work without
// a configuration.
TEST(HostileInit, PurgingALedgerLinkSaysTheLedgerItselfWasKept) {
  TempDir home;
  write_file(home / "real/ledger.sqlite", "db");
  fs::create_symlink(home / "real/ledger.sqlite", home / "l.sqlite");
  auto r = run_bounded({"init", "--uninstall", "--purge-ledger", "--config", (home / "c.toml").string(), "--ledger",
                        (home / "l.sqlite").string()},
                       home);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Equality covers the whole error output, so any additional line, such as a complaint about the
  // absent configuration, fails the test.
  EXPECT_EQ(r.err, "removed the symbolic link " + (home / "l.sqlite").string() + "; the ledger it points to, " +
                       fs::canonical(home / "real/ledger.sqlite").string() +
                       ", was kept (delete that file to purge it)\n");
  // is_symlink looks at the name itself without following it, so it would also notice a link left
  // dangling.
  EXPECT_FALSE(fs::is_symlink(home / "l.sqlite"));
  EXPECT_EQ(read_file(home / "real/ledger.sqlite"), "db");
}

TEST(HostileErrors, IoErrorsNameTheFile) {
  TempDir home;
  const std::string missing = (home / "nope/c.toml").string();
  // The arguments are spelled out because install_args would create its configuration file, and
  // this run needs a missing one.
  auto install = run_bounded({"install-mcp", "--config", missing, "--project", (home / "p").string()}, home);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err, "daziv-ivozer: io error: " + missing + ": No such file or directory\n");

  // The JSON is well formed apart from the byte 0xFF inside the string. The fault is therefore
  // reported as an io error from reading the file, not as a parse error.
  write_file(home / "p/.mcp.json", "{\"a\": \"\xff\"}");
  auto latin1 = run_bounded(install_args(home, home / "p"), home);
  EXPECT_EQ(latin1.exit_code, 1);
  EXPECT_EQ(latin1.err, "daziv-ivozer: io error: " + (home / "p/.mcp.json").string() +
                            ": stream did not contain valid UTF-8\n");
}
