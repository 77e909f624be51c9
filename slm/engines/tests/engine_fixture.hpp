#pragma once

// Tiny random models written by numpy at test time, numpy's own forward of
// them, and a hub environment that cannot reach any network: HF_HOME is a
// temp folder and HF_ENDPOINT a closed loopback port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/tensor/tests/python.hpp"

namespace qx_slm::testing {

inline std::string tiny_models_script() {
  return (std::filesystem::path(QX_SLM_ENGINE_FIXTURES) / "tiny_models.py").string();
}

// Runs tiny_models.py with `args`; returns its standard output.
inline std::string run_tiny_models(const std::vector<std::string>& args) {
  auto r = dadid::testing::run_program(kPython, [&] {
    std::vector<std::string> a{tiny_models_script()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  EXPECT_EQ(r.exit_code, 0) << "tiny_models.py failed (python3-numpy comes from scripts/install-deps.sh):\n" << r.err;
  return r.out;
}

// The hub client of a test: its cache in a temp folder, its endpoint a
// loopback port where nothing listens. Restores the environment afterwards.
class OfflineHub {
 public:
  OfflineHub() {
    for (const char* key : {"HF_HOME", "HF_ENDPOINT", "HOME"}) {
      const char* v = std::getenv(key);
      saved_.push_back({key, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::setenv("HF_HOME", dir_.path().c_str(), 1);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port());
    ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
  }
  ~OfflineHub() {
    for (const auto& [key, value] : saved_) {
      if (value) ::setenv(key.c_str(), value->c_str(), 1);
      else ::unsetenv(key.c_str());
    }
  }
  OfflineHub(const OfflineHub&) = delete;
  OfflineHub& operator=(const OfflineHub&) = delete;
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  dadid::testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(dadid::testing::read_file(p));
}

}  // namespace qx_slm::testing
