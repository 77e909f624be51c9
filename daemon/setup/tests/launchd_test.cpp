/*
 * Checks how a launchd property list for the daemon is rendered, installed and removed. The
 * install path and the log paths are built from HOME, so each test first pins HOME with a
 * ScopedHome, which has to exist before a path is computed. Rendering is compared as one whole
 * string. The handler is run against a temporary home instead: install, read back, uninstall
 * twice, then an install that must fail. It reports success or an error through its return value
 * and puts its messages on the stream it is given.
 */
#include "daemon/setup/launchd.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/secrets/keychain.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon::setup;
using dadid::daemon::kServiceLabel;
using dadid::testing::read_file;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // A null value unsets HOME, which gives a test the case of a user without a home directory.
  explicit ScopedHome(const char* value) {
    // The value is copied into a string before HOME changes, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (value) ::setenv("HOME", value, 1); else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    // An empty optional means HOME did not exist before, so it is unset again; setting it to an
    // empty string would leave a different environment for later tests.
    if (old_) ::setenv("HOME", old_->c_str(), 1); else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(LaunchAgent, RendersTheTwentyEightLinePropertyList) {
  ScopedHome home("/Users/dev");
  // The config path holds an ampersand, angle brackets and an apostrophe, so the full comparison
  // below also proves that arguments are escaped.
  const std::string plist = render_plist("/opt/daziv-ivozer", "/Users/dev/R&D/<cfg>'s.toml");
  const std::string label(kServiceLabel);
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>" + label + "</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/opt/daziv-ivozer</string>\n"
            "        <string>serve</string>\n"
            "        <string>--config</string>\n"
            "        <string>/Users/dev/R&amp;D/&lt;cfg&gt;&apos;s.toml</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "        <key>SuccessfulExit</key>\n"
            "        <false/>\n"
            "    </dict>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/Users/dev/Library/Logs/daziv-ivozer.out.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/Users/dev/Library/Logs/daziv-ivozer.err.log</string>\n"
            "    <key>ProcessType</key>\n"
            "    <string>Background</string>\n"
            "</dict>\n"
            "</plist>\n");
  // The last line ends in a newline too, so the number of newlines equals the number of lines.
  EXPECT_EQ(std::count(plist.begin(), plist.end(), '\n'), 28);
  // The double quote does not occur in the path above, so it is covered here. The ampersands that
  // escaping itself produces must not be escaped a second time.
  EXPECT_EQ(xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
}

TEST(LaunchAgent, WithoutHomeUsesUsersUnknown) {
  ScopedHome home(nullptr);
  EXPECT_EQ(home_dir_string(), "/Users/unknown");
  EXPECT_EQ(default_install_path(),
            fs::path("/Users/unknown/Library/LaunchAgents") / (std::string(kServiceLabel) + ".plist"));
  EXPECT_NE(render_plist("/x", "/y").find("<string>/Users/unknown/Library/Logs/daziv-ivozer.err.log</string>"),
            std::string::npos);
}

TEST(LaunchAgent, HandlerInstallsCanonicalPathsAndUninstallsOnce) {
  TempDir tmp;
  // Declared after tmp and therefore destroyed first: HOME stops pointing at the temporary
  // directory before that object goes away.
  ScopedHome home(tmp.path().c_str());
  write_file(tmp / "cfg/config.toml", "x");
  // The link makes the path passed in differ from the real one, so the check on the plist fails if
  // the path is written as given.
  fs::create_symlink(tmp / "cfg", tmp / "link");
  std::ostringstream err;
  ASSERT_TRUE(handle_install_launchd(tmp.path() / "link/config.toml", false, err));
  const fs::path target = default_install_path();
  EXPECT_EQ(target.parent_path(), tmp.path() / "Library/LaunchAgents");
  const std::string plist = read_file(target);
  EXPECT_NE(plist.find("<string>" + fs::canonical(tmp / "cfg/config.toml").string() + "</string>"),
            std::string::npos);
  EXPECT_EQ(err.str(), "wrote LaunchAgent plist to " + target.string() + "\nRun: launchctl load " +
                           target.string() + "\n");

  // Uninstalling does not need the config to exist, so any text will do. The second call finds
  // nothing, yet still succeeds and only changes its message.
  std::ostringstream err2;
  ASSERT_TRUE(handle_install_launchd("ignored", true, err2));
  ASSERT_TRUE(handle_install_launchd("ignored", true, err2));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(err2.str(), "removed LaunchAgent plist at " + target.string() + "\nRun: launchctl unload " +
                            target.string() + "\nno LaunchAgent plist found at " + target.string() + "\n");

  // An install whose config does not exist must stop before the plist is written.
  auto missing = handle_install_launchd(tmp.path() / "nope.toml", false, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), dadid::daemon::DaemonError::Kind::Io);
  EXPECT_FALSE(fs::exists(target));
}
