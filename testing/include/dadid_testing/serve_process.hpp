#pragma once

// The built daemon's `serve` in the background on the configuration file
// given, with NO_COLOR and HOME (`home`) set, until it
// logs the port it listens on. Tests and benchmarks that drive real HTTP
// share it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "dadid_testing/background_process.hpp"

namespace dadid::testing {

class ServeProcess {
 public:
  // `env` adds to (or replaces) the environment above, e.g. TZ. Throws
  // std::runtime_error with the daemon's standard error when it does not
  // come up within 30 seconds.
  ServeProcess(const std::filesystem::path& config, const std::filesystem::path& home,
               const std::map<std::string, std::string>& env = {});

  std::uint16_t port() const { return port_; }
  BackgroundProcess& process() { return proc_; }

 private:
  BackgroundProcess proc_;
  std::uint16_t port_ = 0;
};

}  // namespace dadid::testing
