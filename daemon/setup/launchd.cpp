/*
 * Builds the property list that lets launchd run the daemon for the logged-in user, and writes or
 * deletes it under the home folder. The subcommand handler picks the target path, resolves program
 * and config to full paths, and passes them through rendering and XML escaping to an atomic write.
 * Loading or unloading stays with the user, who is told the launchctl command to run.
 */
#include "daemon/setup/launchd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "daemon/base/paths.hpp"
#include "daemon/base/atomic_file.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

// Works byte by byte on the source text, so an ampersand it inserts is not escaped again: "a&b"
// gives "a&amp;b". Bytes of multi-byte characters match no case and pass through.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string home_dir_string() {
  const auto home = home_dir();
  // The value ends up in a document declared as UTF-8, so a home path that is not UTF-8 cannot be
  // used.
  if (!home || utf8_error(home->native())) return "/Users/unknown";
  return home->native();
}

fs::path default_install_path() {
  return fs::path(home_dir_string()) / "Library" / "LaunchAgents" / (std::string(kServiceLabel) + ".plist");
}

std::string render_plist(const fs::path& executable, const fs::path& config) {
  const std::string home = xml_escape(home_dir_string());
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "    <key>Label</key>\n";
  s += fmt::format("    <string>{}</string>\n", kServiceLabel);
  s += "    <key>ProgramArguments</key>\n";
  s += "    <array>\n";
  s += fmt::format("        <string>{}</string>\n", xml_escape(path_text(executable)));
  s += "        <string>serve</string>\n";
  s += "        <string>--config</string>\n";
  s += fmt::format("        <string>{}</string>\n", xml_escape(path_text(config)));
  s += "    </array>\n";
  s += "    <key>RunAtLoad</key>\n";
  s += "    <true/>\n";
  s += "    <key>KeepAlive</key>\n";
  // With SuccessfulExit false, launchd starts the daemon again after a crash or non-zero exit and
  // leaves it stopped after exit code 0.
  s += "    <dict>\n";
  s += "        <key>SuccessfulExit</key>\n";
  s += "        <false/>\n";
  s += "    </dict>\n";
  s += "    <key>StandardOutPath</key>\n";
  s += fmt::format("    <string>{}/Library/Logs/daziv-ivozer.out.log</string>\n", home);
  s += "    <key>StandardErrorPath</key>\n";
  s += fmt::format("    <string>{}/Library/Logs/daziv-ivozer.err.log</string>\n", home);
  s += "    <key>ProcessType</key>\n";
  s += "    <string>Background</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

Result<void> install_launch_agent(const fs::path& executable, const fs::path& config, const fs::path& target) {
  const std::string text = render_plist(executable, config);
  // Mode 0644 lets other users read the list, which holds paths and arguments but no token.
  return write_file_atomic(target, text, 0644);
}

Result<bool> uninstall_launch_agent(const fs::path& target) {
  if (!path_exists(target)) return false;
  if (::unlink(target.c_str()) != 0) return fail(DaemonError::io_errno(errno));
  return true;
}

Result<void> handle_install_launchd(const fs::path& config, bool uninstall, std::ostream& err) {
  const fs::path target = default_install_path();
  const std::string shown = path_text(target);
  if (uninstall) {
    auto removed = uninstall_launch_agent(target);
    if (!removed) return fail(removed.error());
    if (*removed) {
      err << fmt::format("removed LaunchAgent plist at {}\n", shown);
      err << fmt::format("Run: launchctl unload {}\n", shown);
    } else {
      err << fmt::format("no LaunchAgent plist found at {}\n", shown);
    }
    return {};
  }
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  // launchd does not start the job in the current folder, so a relative config path would not
  // resolve; a missing config fails here, before anything is written.
  auto config_abs = canonical_path(config);
  if (!config_abs) return fail(config_abs.error());
  if (auto r = install_launch_agent(*exe, *config_abs, target); !r) return r;
  err << fmt::format("wrote LaunchAgent plist to {}\n", shown);
  err << fmt::format("Run: launchctl load {}\n", shown);
  return {};
}

}  // namespace dadid::daemon::setup
