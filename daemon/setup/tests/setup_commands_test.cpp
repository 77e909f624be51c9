// The setup subcommands driven through the built program on a temporary HOME.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/setup/tests/setup_test_support.hpp"

namespace fs = std::filesystem;
using dadid::testing::ConfigHome;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::setup_testing::kBin;

// Points HOME at the temporary directory, so the commands keep their files there and leave the
// real home alone.
std::map<std::string, std::string> home_env(const TempDir& home) { return {{"HOME", home.path().string()}}; }

}  // namespace

TEST(KeychainBinary, SetGetDeleteRoundTripUnderHome) {
  TempDir home;
  const std::string& bin = kBin;
  const auto env = home_env(home);
  // The last argument is what the program reads on standard input. Its leading spaces and final
  // newline are not part of the token, as the get below shows.
  auto set = run_program(bin, {"keychain", "set"}, env, "  tok-123\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  auto get = run_program(bin, {"keychain", "get"}, env);
  ASSERT_EQ(get.exit_code, 0) << get.err;
  // The token is printed without a newline, so a caller can use the output exactly as it is.
  EXPECT_EQ(get.out, "tok-123");
  auto del = run_program(bin, {"keychain", "delete"}, env);
  ASSERT_EQ(del.exit_code, 0) << del.err;
  // Reading after the delete must fail with nothing on standard output; otherwise a script
  // capturing that output could take an error text for a token.
  auto again = run_program(bin, {"keychain", "get"}, env);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.find("daziv-ivozer: config error: keychain get: ") != std::string::npos) << again.err;
}

TEST(InstallMcpBinary, AddsAndRemovesTheEntry) {
  TempDir home;
  const fs::path project = home / "proj";
  write_file(home / "config.toml", "bearer_token = \"x\"\n");
  write_file(project / ".mcp.json", R"({"mcpServers": {"other": {"command": "o"}}})");
  // No server name is passed, so the entry gets the default name that the checks below look for.
  auto add = run_program(kBin, {"install-mcp", "--config", (home / "config.toml").string(), "--project", project.string()},
                         home_env(home));
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // The messages for the user go to standard error, which leaves standard output empty even on
  // success.
  EXPECT_EQ(add.out, "");
  EXPECT_NE(add.err.find("wrote MCP server 'vudiri-dadid' to " + (project / ".mcp.json").string()), std::string::npos);
  const std::string text = read_file(project / ".mcp.json");
  EXPECT_NE(text.find("\"other\""), std::string::npos);
  // The entry holds the full resolved path of the running program, so an agent can start it from
  // any working directory and without a PATH lookup.
  EXPECT_NE(text.find("\"command\": \"" + fs::canonical(kBin).string() + "\""), std::string::npos) << text;
  // The config path is resolved before it is written, so this comparison relies on the temporary
  // directory's own path containing no links.
  EXPECT_NE(text.find("\"" + (home.path() / "config.toml").string() + "\""), std::string::npos);

  // Removing needs only the project. Leaving out --config without --remove is the error checked at
  // the end.
  auto rm = run_program(kBin, {"install-mcp", "--remove", "--project", project.string()}, home_env(home));
  ASSERT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_EQ(read_file(project / ".mcp.json").find("vudiri-dadid"), std::string::npos);

  auto no_config = run_program(kBin, {"install-mcp", "--project", project.string()}, home_env(home));
  EXPECT_EQ(no_config.exit_code, 1);
  EXPECT_EQ(no_config.err, "daziv-ivozer: config error: --config is required to add an MCP server\n");
}

TEST(InstallLaunchdBinary, WritesThePropertyListUnderHomeAndRemovesIt) {
  TempDir home;
  write_file(home / "c.toml", "x");
  // The command takes no target path: HOME alone decides where the property list goes.
  auto inst = run_program(kBin, {"install-launchd", "--config", (home / "c.toml").string()}, home_env(home));
  ASSERT_EQ(inst.exit_code, 0) << inst.err;
  const fs::path dir = home / "Library/LaunchAgents";
  ASSERT_TRUE(fs::exists(dir / "dev.vudiri.daziv-ivozer.plist"));
  const std::string plist = read_file(dir / "dev.vudiri.daziv-ivozer.plist");
  // The same line count as in the rendering test, so the installed file is the complete document.
  EXPECT_EQ(std::count(plist.begin(), plist.end(), '\n'), 28);
  EXPECT_NE(plist.find("<string>" + (home.path() / "c.toml").string() + "</string>"), std::string::npos);

  // x does not exist as a file, which does not matter here, because uninstalling does not resolve
  // the config path.
  auto un = run_program(kBin, {"install-launchd", "--config", "x", "--uninstall"}, home_env(home));
  ASSERT_EQ(un.exit_code, 0) << un.err;
  EXPECT_FALSE(fs::exists(dir / "dev.vudiri.daziv-ivozer.plist"));

  // The missing config ends the command with exit code 1 and an io error on standard error, where
  // the handler returns an Io error.
  auto missing = run_program(kBin, {"install-launchd", "--config", (home / "none.toml").string()}, home_env(home));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with("daziv-ivozer: io error: ")) << missing.err;
}

TEST(SpoolDrainBinary, PostsToTheConfiguredDaemonAndReportsTheCount) {
  // The server refuses exactly one body with 409 and accepts everything else, so a single run sees
  // both an accepted and a rejected event.
  dadid::testing::MockHttpServer daemon([](const dadid::testing::RecordedRequest& r) {
    return dadid::testing::MockResponse{r.body == R"({"id":"refused"})" ? 409 : 200, "{}"};
  });
  // The server must be running before the config is written, because its port goes into the bind
  // address.
  const ConfigHome home(
      {.config = "c.toml", .bind_addr = "127.0.0.1:" + std::to_string(daemon.port()), .bearer_token = "tok-9"});
  const fs::path spool = home / ".cache/vudiri-dadid/spool";
  write_file(spool / "a.json", R"({"id": "ok"})");
  write_file(spool / "b.json", R"({"id":"refused"})");
  auto r = run_program(kBin, {"spool-drain", "--config", home.config().string()}, home.env());
  // A rejected event does not make the run fail. It is left out of the count, so two files give "1
  // event(s) drained", and the loop goes on with the rest.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Only the end of the output is compared, since the warning about the rejected event comes
  // before the summary.
  EXPECT_TRUE(r.err.ends_with("spool-drain: 1 event(s) drained from " + spool.string() + "\n")) << r.err;
  EXPECT_NE(r.err.find("spool: daemon rejected event; leaving file for manual inspection"), std::string::npos);
  // A file is deleted once the daemon has accepted its event. The rejected one stays, so that its
  // content is not lost.
  EXPECT_FALSE(fs::exists(spool / "a.json"));
  EXPECT_TRUE(fs::exists(spool / "b.json"));
  // Two requests for two files: the rejected event was sent once and not tried again within the
  // run.
  ASSERT_EQ(daemon.requests().size(), 2u);
  // The token in the header comes from the config file; the command line does not carry it.
  EXPECT_EQ(daemon.requests()[0].headers.at("authorization"), "Bearer tok-9");
}

TEST(SpoolDrainBinary, MissingSpoolIsZeroAndAStoppedDaemonFails) {
  // Nothing is expected to listen on port 1, so a connection there fails at once. The first run
  // never needs one, as there is no event to send.
  const ConfigHome home({.config = "c.toml", .bind_addr = "127.0.0.1:1", .bearer_token = "t"});
  auto none = run_program(kBin, {"spool-drain", "--config", home.config().string()}, home.env());
  ASSERT_EQ(none.exit_code, 0) << none.err;
  const fs::path spool = home / ".cache/vudiri-dadid/spool";
  EXPECT_TRUE(none.err.ends_with("spool-drain: 0 event(s) drained from " + spool.string() + "\n"));
  // Looking for the spool must not create it, nor the .cache directory above it.
  EXPECT_FALSE(fs::exists(home / ".cache"));

  // This event lies outside the default spool, so it is found only if --spool-dir takes effect.
  write_file(home / "s/e.json", "{}");
  auto down = run_program(kBin, {"spool-drain", "--config", home.config().string(), "--spool-dir",
                                 (home / "s").string()},
                          home.env());
  // An unreachable daemon is treated differently from a refused event: the command itself fails,
  // and the file stays for a later run.
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("daziv-ivozer: http error: spool POST http://127.0.0.1:1/events: "), std::string::npos)
      << down.err;
  EXPECT_TRUE(fs::exists(home / "s/e.json"));

  // Without a readable config there is no address or token, so the command stops with an io error.
  auto bad_config = run_program(kBin, {"spool-drain", "--config", (home / "none.toml").string()}, home.env());
  EXPECT_EQ(bad_config.exit_code, 1);
  EXPECT_TRUE(bad_config.err.starts_with("daziv-ivozer: io error: ")) << bad_config.err;
}
