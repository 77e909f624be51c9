/*
 * Tests the command-line parser at two levels: most cases call parse_command_line directly and
 * inspect the record or the stop it returns, and the ProgramTest cases run the built binary and
 * check its exit status and streams. Three small helpers supply the program path and unwrap the
 * result, so a case lists only the words a user would type. The tests share no state, but the last
 * one runs its commands in order against a single ledger.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/cli/parse.hpp"
#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"

namespace cli = dadid::daemon::cli;
using dadid::testing::bin_path;
using dadid::testing::run_program;

namespace {

// Puts a full path in front as args[0]. The usage checks expect just "daziv-ivozer", so they also
// cover cutting the path down to its file name.
cli::ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/daziv-ivozer");
  return cli::parse_command_line(args);
}

// For command lines that must succeed. ADD_FAILURE is used because the fatal gtest macros work
// only in functions returning void; the test is marked failed and goes on with a default record.
cli::Cli parsed(std::vector<std::string> args) {
  auto out = parse(std::move(args));
  if (auto* stop = std::get_if<cli::ParseExit>(&out)) {
    ADD_FAILURE() << "parse stopped: " << stop->err;
    return {};
  }
  return std::get<cli::Cli>(out);
}

// The counterpart of parsed(), for command lines that must end in help, the version or an error. A
// command that parses after all is recorded as a failure.
cli::ParseExit stopped(std::vector<std::string> args) {
  auto out = parse(std::move(args));
  if (auto* stop = std::get_if<cli::ParseExit>(&out)) return *stop;
  ADD_FAILURE() << "parse did not stop";
  return {};
}

// Checks the shape common to all usage errors, not their exact wording: status 2, nothing on
// standard output, an "error: " line and a usage line on standard error.
TEST(ParseTest, RefusesBadCommandLinesWithStatus2) {
  // Beyond missing options, the list holds near misses: a lower-case `-v`, a capital in `Serve`
  // and `GET`, an option word where a value belongs, repeated options and flags, and values given
  // to flags. Each would slip through if matching or splitting became more lenient.
  const std::vector<std::vector<std::string>> cases = {
      {"--version=1"},
      {"-v"},
      {"serve", "--config", "c.toml", "--version"},
      {"serve"},
      {"mcp"},
      {"install-launchd", "--uninstall"},
      {"diagnose"},
      {"audit-export"},
      {"spool-drain"},
      {"validate-config"},
      {"doctor"},
      {"provision-app"},
      {"keychain"},
      {"keychain", "GET"},
      {"keychain", "list"},
      {"keychain", "get", "extra"},
      {"Serve", "--config", "c.toml"},
      {"serve", "-c", "c.toml"},
      {"serve", "--config"},
      {"validate-config", "--config", "--json"},
      {"init", "--repo", "-r"},
      {"serve", "--config", "a", "--config", "b"},
      {"doctor", "--config", "c", "--json", "--json"},
      {"doctor", "--config", "c", "--json=true"},
      {"init", "--uninstall=yes"},
      {"validate-config", "--config", "c", "stray"},
      {"validate-config", "--config", "c", "--unknown"},
      {"nonsense"},
      {"help", "nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    auto stop = stopped(c);
    EXPECT_EQ(stop.status, 2);
    EXPECT_TRUE(stop.out.empty());
    EXPECT_TRUE(stop.err.starts_with("error: ")) << stop.err;
    EXPECT_NE(stop.err.find("Usage: daziv-ivozer"), std::string::npos) << stop.err;
  }
}

// The version belongs to the top level only, and is printed before anything
// after it is read.
TEST(ParseTest, VersionAtTheTopLevel) {
  // The two literals are joined by the compiler, so DADID_VERSION has to be defined as a quoted
  // string.
  const std::string version = "daziv-ivozer " DADID_VERSION;
  struct Case {
    std::vector<std::string> args;
    std::string commit;
    std::string out;
  };
  // The rows cover an empty commit, which adds no parentheses, a plain one, and one with a suffix
  // that must be shown unchanged. In the last row `serve` lacks its --config, yet the version
  // still wins.
  const Case cases[] = {
      {{"--version"}, "", version + "\n"},
      {{"-V"}, "0123456789ab", version + " (0123456789ab)\n"},
      {{"--version", "serve"}, "0123456789ab-dirty", version + " (0123456789ab-dirty)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The arguments are built by hand here because the parse() helper passes no commit.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "/usr/local/bin/daziv-ivozer");
    auto out = cli::parse_command_line(args, c.commit);
    // Has to be fatal: std::get on the next line throws if a command was returned.
    ASSERT_TRUE(std::holds_alternative<cli::ParseExit>(out));
    const auto& stop = std::get<cli::ParseExit>(out);
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, c.out);
    EXPECT_TRUE(stop.err.empty());
  }
  // The version option is answered before CLI11 runs, so nothing else here would notice if it
  // vanished from the help page.
  EXPECT_NE(stopped({"--help"}).out.find("-V,--version"), std::string::npos) << stopped({"--help"}).out;
}

// Goes through the subcommands and reads the fields back. std::get also checks the choice of
// record, since it throws when the command holds another type.
TEST(ParseTest, FillsEachSubcommandRecord) {
  EXPECT_EQ(std::get<cli::Serve>(parsed({"serve", "--config", "c.toml"}).command).config, "c.toml");
  EXPECT_EQ(std::get<cli::Mcp>(parsed({"mcp", "--config=m.toml"}).command).config, "m.toml");
  // A value that starts with a dash is accepted only when joined by '='; as a separate word it
  // counts as a missing value. The lone "-" on the next line is the exception.
  EXPECT_EQ(std::get<cli::Mcp>(parsed({"mcp", "--config=-odd"}).command).config, "-odd");
  EXPECT_EQ(std::get<cli::Mcp>(parsed({"mcp", "--config", "-"}).command).config, "-");

  auto launchd = std::get<cli::InstallLaunchd>(parsed({"install-launchd", "--uninstall", "--config", "x"}).command);
  EXPECT_EQ(launchd.config, "x");
  EXPECT_TRUE(launchd.uninstall);

  auto mcp_bare = std::get<cli::InstallMcp>(parsed({"install-mcp"}).command);
  // Optional fields have to be empty, not merely blank, when their options are left out.
  EXPECT_FALSE(mcp_bare.config || mcp_bare.project || mcp_bare.name || mcp_bare.remove);
  // No conflicts are declared: the handler picks what it uses.
  auto mcp_all = std::get<cli::InstallMcp>(
      parsed({"install-mcp", "--remove", "--config", "c", "--project", "p", "--name", ""}).command);
  EXPECT_EQ(mcp_all.config, std::filesystem::path("c"));
  EXPECT_EQ(mcp_all.project, std::filesystem::path("p"));
  // An empty name that was given is a present, empty string, unlike the absent one in mcp_bare.
  EXPECT_EQ(mcp_all.name, std::string());
  EXPECT_TRUE(mcp_all.remove);

  EXPECT_EQ(std::get<cli::Keychain>(parsed({"keychain", "set"}).command).action, cli::KeychainAction::Set);
  EXPECT_EQ(std::get<cli::Keychain>(parsed({"keychain", "get"}).command).action, cli::KeychainAction::Get);
  EXPECT_EQ(std::get<cli::Keychain>(parsed({"keychain", "delete"}).command).action, cli::KeychainAction::Delete);

  auto audit = std::get<cli::AuditExport>(parsed({"audit-export", "--config", "c", "--since", "yesterday"}).command);
  // The parser checks that the text is UTF-8 but not that it is a timestamp, so this word passes.
  EXPECT_EQ(audit.since, std::string("yesterday"));
  EXPECT_FALSE(std::get<cli::AuditExport>(parsed({"audit-export", "--config", "c"}).command).since);

  auto spool = std::get<cli::SpoolDrain>(parsed({"spool-drain", "--config", "c", "--spool-dir", "s"}).command);
  EXPECT_EQ(spool.spool_dir, std::filesystem::path("s"));

  EXPECT_TRUE(std::get<cli::Doctor>(parsed({"doctor", "--json", "--config", "c"}).command).json);
  EXPECT_FALSE(std::get<cli::Doctor>(parsed({"doctor", "--config", "c"}).command).json);
  EXPECT_EQ(std::get<cli::ProvisionApp>(parsed({"provision-app", "--data-dir", "d"}).command).data_dir, "d");

  auto init_bare = std::get<cli::Init>(parsed({"init"}).command);
  // Pins the default as a literal, so changing the constant behind it makes this test fail.
  EXPECT_EQ(init_bare.bind, "127.0.0.1:4321");
  EXPECT_FALSE(init_bare.config || init_bare.repo || init_bare.ledger || init_bare.project);
  EXPECT_FALSE(init_bare.non_interactive || init_bare.launchd || init_bare.uninstall || init_bare.purge_ledger);

  auto init_all = std::get<cli::Init>(parsed({"init", "--config", "c", "--repo", "r", "--ledger", "l", "--bind=",
                                              "--non-interactive", "--launchd", "--uninstall", "--purge-ledger",
                                              "--project", "p"})
                                          .command);
  // `--bind=` replaces the default with an empty string. If the splitter dropped empty values, the
  // default would remain or the next word would be taken instead.
  EXPECT_EQ(init_all.bind, "");
  EXPECT_EQ(init_all.repo, std::filesystem::path("r"));
  EXPECT_EQ(init_all.ledger, std::filesystem::path("l"));
  EXPECT_EQ(init_all.project, std::filesystem::path("p"));
  EXPECT_TRUE(init_all.non_interactive && init_all.launchd && init_all.uninstall && init_all.purge_ledger);
}

TEST(ParseTest, PathsKeepAnyBytesButTextMustBeUtf8) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence, and here nothing follows it, so the string is
  // not valid UTF-8.
  const std::string latin1 = "caf\xe9";
  // native() gives the stored path without conversion, so the comparison is byte for byte.
  EXPECT_EQ(std::get<cli::ValidateConfig>(parsed({"validate-config", "--config", latin1}).command).config.native(),
            latin1);
  // One command line for each text field that the parser checks.
  for (const auto& c : std::vector<std::vector<std::string>>{{"install-mcp", "--name", latin1},
                                                             {"audit-export", "--config", "c", "--since", latin1},
                                                             {"init", "--bind", latin1}}) {
    auto stop = stopped(c);
    EXPECT_EQ(stop.status, 2);
    EXPECT_NE(stop.err.find("invalid UTF-8"), std::string::npos) << stop.err;
  }
}

TEST(ParseTest, ShortAndLongHelpDiffer) {
  auto root = stopped({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.err.empty());
  EXPECT_TRUE(root.out.starts_with("Vudiri Dadid local daemon\n")) << root.out;
  for (const char* sub : {"serve", "mcp", "install-launchd", "install-mcp", "keychain", "diagnose", "audit-export",
                          "spool-drain", "validate-config", "doctor", "provision-app", "init"}) {
    // The two spaces in front and the one behind keep `mcp` from being found inside `install-mcp`.
    EXPECT_NE(root.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
  }

  // Both forms begin with this sentence. The short page breaks the line right after it, while the
  // long page adds a full stop and a paragraph, so the two prefix checks below cannot both hold
  // for one page.
  const std::string short_text = "Load and validate the TOML config, then exit (no ledger open, no bind)";
  auto short_help = stopped({"validate-config", "-h"});
  auto long_help = stopped({"validate-config", "--help"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(long_help.status, 0);
  EXPECT_TRUE(short_help.out.starts_with(short_text + "\n")) << short_help.out;
  EXPECT_EQ(short_help.out.find("schema preflight"), std::string::npos);
  EXPECT_TRUE(long_help.out.starts_with(short_text +
                                        ".\n\nA schema preflight for `scripts/dev-up.sh` / install tooling: a config "
                                        "field drift fails fast here with a named error instead of mid-boot.\n"))
      << long_help.out;
  // The long text replaces only the description; the options still have to be listed under it.
  EXPECT_NE(long_help.out.find("Path to the daemon TOML config"), std::string::npos);

  // The help subcommand shows the long form.
  auto via_help = stopped({"help", "keychain"});
  EXPECT_EQ(via_help.status, 0);
  // The label is joined into the long text when the parser is built, so finding it shows that the
  // long form was used with the label filled in.
  EXPECT_NE(via_help.out.find("Service: dev.vudiri.daziv-ivozer."), std::string::npos) << via_help.out;
  EXPECT_NE(via_help.out.find("Store the token read from stdin (overwrites any existing entry)"), std::string::npos);

  // The parser's one default shows in help.
  EXPECT_NE(stopped({"init", "--help"}).out.find("127.0.0.1:4321"), std::string::npos);
}

// Runs the real executable, which also covers what the in-process tests cannot: that text goes to
// the right stream and the status becomes the exit code.
TEST(ProgramTest, ExitStatusesOfTheBinary) {
  const auto bin = bin_path("daziv-ivozer");

  auto bare = run_program(bin, {});
  // The same page as help, but as an error: status 2 and standard output left empty.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_TRUE(bare.err.starts_with("Vudiri Dadid local daemon\n")) << bare.err;

  auto help = run_program(bin, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Vudiri Dadid local daemon\n"));

  // The version as qx-slm gives its own, then the commit the binary was
  // built from: one this checkout has (when it was built from one).
  auto version = run_program(bin, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_TRUE(version.err.empty()) << version.err;
  // The match refers to characters inside version.out, so `version` has to stay alive and
  // unchanged while m is read.
  std::smatch m;
  // The first group is the version and the second the twelve hex digits of the commit. The whole
  // parenthesis is optional, so a build without a commit matches too and leaves the second group
  // unmatched.
  ASSERT_TRUE(std::regex_match(version.out, m, std::regex(R"(daziv-ivozer (\S+)(?: \(([0-9a-f]{12})(-dirty)?\))?\n)")))
      << version.out;
  EXPECT_EQ(m[1].str(), DADID_VERSION);
  // git exits with 0 here only if the source directory belongs to a repository. The commit must
  // then be shown, and must be absent otherwise.
  const bool checkout = run_program("/usr/bin/git", {"-C", DADID_SOURCE_DIR, "rev-parse", "--git-dir"}).exit_code == 0;
  EXPECT_EQ(m[2].matched, checkout) << version.out;
  if (m[2].matched) {
    // cat-file -e prints nothing and reports through its exit status whether the object exists;
    // the ^{commit} suffix also requires that it resolves to a commit.
    auto known = run_program("/usr/bin/git", {"-C", DADID_SOURCE_DIR, "cat-file", "-e", m[2].str() + "^{commit}"});
    EXPECT_EQ(known.exit_code, 0) << m[2].str() << " " << known.err;
  }

  auto missing = run_program(bin, {"serve"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("--config"), std::string::npos);
}

// The commands that start most often open none of the libraries only other
// paths use (crypto, SSH, HTTP client, Kerberos): each would add its load and
// relocation to every start. The mcp server is started twice, on a new
// ledger and on the one that run left.
TEST(ProgramTest, StartingCommandsOpenNoCryptoSshOrHttpLibrary) {
  const auto bin = bin_path("daziv-ivozer");
  const dadid::testing::ConfigHome home;
  auto env = home.env();
  // Makes the glibc loader write its library searches to standard error, where they can be read
  // from r.err beside the program's own output.
  env["LD_DEBUG"] = "libs";
  const std::string config = home.config().string();
  // One request on one line. The input ends after it, and the server is expected to answer and
  // then exit with 0.
  const std::string initialize = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {{"--help"}, ""},
      {{"--version"}, ""},
      {{"validate-config", "--config", config}, ""},
      {{"mcp", "--config", config}, initialize},
      {{"mcp", "--config", config}, initialize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = run_program(bin, c.args, env, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The loader's trace is there to read.
    ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
    // Plain substrings, so a name matches whatever version suffix the library file carries.
    for (const char* lib : {"libcrypto", "libssl", "libssh2", "libcurl", "gssapi"}) {
      EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << "\n" << r.err;
    }
  }
  // Shows that the mcp runs did open the ledger; without this, a server that stopped early could
  // pass the library checks without doing its usual start.
  EXPECT_TRUE(std::filesystem::exists(home.ledger()));
}

}  // namespace
