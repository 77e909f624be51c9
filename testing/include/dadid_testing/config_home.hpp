#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "dadid_testing/temp_dir.hpp"

namespace dadid::testing {

// The TOML of a minimal valid daemon configuration: the three keys every
// configuration needs, then `extra` as given (more keys or tables).
std::string minimal_config(const std::filesystem::path& ledger, const std::string& bind_addr = "127.0.0.1:4321",
                           const std::string& bearer_token = "b", const std::string& extra = {});

// A fresh temp dir to use as HOME, holding a minimal valid configuration.
// By default the files sit where the program looks for them under HOME; the
// ledger itself is not created.
class ConfigHome {
 public:
  struct Options {
    std::string config = ".config/daziv-ivozer/config.toml";  // relative to HOME
    std::string ledger = ".local/share/daziv-ivozer/ledger.sqlite";  // relative to HOME
    std::string bind_addr = "127.0.0.1:4321";
    std::string bearer_token = "b";
    std::string extra;  // appended to the configuration
  };

  ConfigHome() : ConfigHome(Options{}) {}
  explicit ConfigHome(Options options);

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& ledger() const { return ledger_; }
  // The environment entry that makes this folder HOME for run_program.
  std::map<std::string, std::string> env() const { return {{"HOME", dir_.path().string()}}; }

  // Rewrites the configuration with another address and `extra` appended.
  void write_config(const std::string& bind_addr, const std::string& extra = {}) const;

 private:
  TempDir dir_;
  Options options_;
  std::filesystem::path config_;
  std::filesystem::path ledger_;
};

}  // namespace dadid::testing
