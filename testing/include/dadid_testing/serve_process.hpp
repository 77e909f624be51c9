#pragma once

// The built daemon's `serve` in the background with NO_COLOR and HOME
// (`home`) set, listening on a loopback port picked here, until it logs that
// it listens. Tests and benchmarks that drive real HTTP share it.
//
// The configuration cannot ask for port 0, so a free port is picked first.
// Under a parallel test run another process can take it before the daemon
// binds; the daemon then exits with a bind error and a fresh port is tried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dadid_testing/background_process.hpp"

namespace dadid::testing {

// The configuration line for 127.0.0.1:`port`, with its line feed.
std::string bind_line(std::uint16_t port);

// Whether the daemon's standard error says it could not listen on
// 127.0.0.1:`port` because the port was in use.
bool port_was_taken(std::string_view stderr_text, std::uint16_t port);

class ServeProcess {
 public:
  // Writes the configuration file for a daemon on 127.0.0.1:port.
  using WriteConfig = std::function<void(std::uint16_t port)>;

  // `write` is called once per attempt, each time with a fresh port. `env`
  // adds to (or replaces) the environment above, e.g. TZ. Throws
  // std::runtime_error with the daemon's standard error when it does not
  // come up within 30 seconds, or the ports tried were all taken.
  ServeProcess(const std::filesystem::path& config, const WriteConfig& write, const std::filesystem::path& home,
               const std::map<std::string, std::string>& env = {});
  // Writes `config` as bind_line(port) followed by `rest` (top-level keys,
  // then any tables).
  ServeProcess(const std::filesystem::path& config, const std::string& rest, const std::filesystem::path& home,
               const std::map<std::string, std::string>& env = {});

  std::uint16_t port() const { return port_; }
  BackgroundProcess& process() { return *proc_; }

 private:
  std::optional<BackgroundProcess> proc_;
  std::uint16_t port_ = 0;
};

}  // namespace dadid::testing
