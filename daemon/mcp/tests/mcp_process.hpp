#pragma once

// The built `daziv-ivozer mcp` on a temp HOME holding a minimal
// configuration and its ledger, fed whole inputs on standard input.

#include <map>
#include <string>
#include <vector>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"

namespace dadid::daemon::mcp::testfix {

class McpHome {
 public:
  explicit McpHome(std::string extra = {}) : home_(testing::ConfigHome::Options{.extra = std::move(extra)}) {}

  const testing::ConfigHome& home() const { return home_; }
  std::string config() const { return home_.config().string(); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()}, {"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "info"}};
  }
  std::vector<std::string> args() const { return {"mcp", "--config", config()}; }

  testing::RunResult run(const std::string& input) const {
    return testing::run_program(testing::bin_path("daziv-ivozer"), args(), env(), input);
  }

 private:
  testing::ConfigHome home_;
};

}  // namespace dadid::daemon::mcp::testfix
