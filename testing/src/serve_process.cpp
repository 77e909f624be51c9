/*
 * Launches a server process on a loopback port chosen just beforehand and finishes construction
 * once its stderr reports that it is listening. Another program can grab the port between the
 * choice and the bind, so a start lost to that race is repeated with a new port and a newly
 * written config. Other failures throw.
 */
#include "dadid_testing/serve_process.hpp"

#include <chrono>
#include <stdexcept>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace dadid::testing {
namespace {

constexpr int kAttempts = 5;

std::map<std::string, std::string> serve_environment(const std::filesystem::path& home,
                                                     const std::map<std::string, std::string>& env) {
  // Entries from env are assigned over these defaults, so a caller can replace HOME or NO_COLOR.
  std::map<std::string, std::string> environment{{"NO_COLOR", "1"}, {"HOME", home.string()}};
  for (const auto& [name, value] : env) environment[name] = value;
  return environment;
}

std::string stderr_text(const BackgroundProcess& proc) {
  std::string all;
  for (const auto& l : proc.lines(BackgroundProcess::Stream::kErr)) all += l + "\n";
  return all;
}

}  // namespace

std::string bind_line(std::uint16_t port) { return "bind_addr = \"127.0.0.1:" + std::to_string(port) + "\"\n"; }

// The colon after the number keeps port 808 from matching a message about port 8080.
bool port_was_taken(std::string_view stderr_text, std::uint16_t port) {
  return stderr_text.find("http error: bind 127.0.0.1:" + std::to_string(port) + ": Address already in use") !=
         std::string_view::npos;
}

ServeProcess::ServeProcess(const std::filesystem::path& config, const WriteConfig& write,
                           const std::filesystem::path& home, const std::map<std::string, std::string>& env) {
  std::string err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto port = closed_loopback_port();
    // Runs before each launch because the command line names only the config, not the port; write
    // may therefore be called up to kAttempts times.
    write(port);
    proc_.emplace(bin_path("daziv-ivozer"), std::vector<std::string>{"serve", "--config", config.string()},
                  serve_environment(home, env));
    if (const auto line =
            proc_->wait_for_line(BackgroundProcess::Stream::kErr, "http server listening", std::chrono::seconds(30))) {
      const auto logged = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
      if (logged != port) {
        throw std::runtime_error("daemon listens on " + std::to_string(logged) + ", not on the configured " +
                                 std::to_string(port));
      }
      port_ = port;
      return;
    }
    err = stderr_text(*proc_);
    // Only a port clash is worth another attempt; a bad config, for instance, would fail the same
    // way again.
    if (!port_was_taken(err, port)) break;
    proc_->wait(std::chrono::seconds(5));
  }
  throw std::runtime_error("daemon did not start:\n" + err);
}

// The lambda's reference captures stay valid because the delegated constructor calls it only while
// running.
ServeProcess::ServeProcess(const std::filesystem::path& config, const std::string& rest,
                           const std::filesystem::path& home, const std::map<std::string, std::string>& env)
    : ServeProcess(
          config, [&](std::uint16_t port) { write_file(config, bind_line(port) + rest); }, home, env) {}

}  // namespace dadid::testing
