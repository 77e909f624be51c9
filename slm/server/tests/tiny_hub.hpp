#pragma once

// The engines' tiny generated Qwen3 and Nomic models, laid out in a temp
// hub cache at the catalog's pinned revisions (and "main"), for driving the
// built qx-slm with real engines. The endpoint is a closed loopback port, so
// a file the cache lacks fails at once and nothing leaves the machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/engines/nomic_engine.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/tensor/tests/python.hpp"

namespace qx_slm::testing {

class TinyHub {
 public:
  // `adjust` may change the generated files before they go into the cache.
  explicit TinyHub(const std::function<void(const TinyHub&)>& adjust = {}) {
    const auto script = (std::filesystem::path(QX_SLM_ENGINE_FIXTURES) / "tiny_models.py").string();
    std::filesystem::create_directories(qwen_dir());
    std::filesystem::create_directories(nomic_dir());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"qwen", qwen_dir().string(), "f32", "untied"},
                                                 std::vector<std::string>{"nomic", nomic_dir().string(), "f32"}}) {
      std::vector<std::string> argv{script};
      argv.insert(argv.end(), args.begin(), args.end());
      const auto r = dadid::testing::run_program(kPython, argv);
      EXPECT_EQ(r.exit_code, 0) << "tiny_models.py failed (python3-numpy comes from scripts/install-deps.sh):\n"
                                << r.err;
    }
    // Room for a chat prompt: the generated model allows only 48 positions,
    // and the weights do not depend on the number.
    const auto config = qwen_dir() / "config.json";
    auto c = nlohmann::json::parse(dadid::testing::read_file(config));
    c["max_position_embeddings"] = 4096;
    dadid::testing::write_file(config, c.dump());
    if (adjust) adjust(*this);

    place(hub::DEFAULT_MODELS[0], qwen_dir());
    place(hub::DEFAULT_MODELS[1], nomic_dir());
  }

  // The environment of a qx-slm run against this cache.
  std::map<std::string, std::string> env() const {
    return {{"HF_HOME", hf_home().string()},
            {"HF_ENDPOINT", endpoint_},
            {"QX_SLM_ADAPTER_PATH", ""},
            {"QX_SLM_API_TOKENS", ""},
            {"SPDLOG_LEVEL", ""}};
  }

  static std::string qwen_revision() { return std::string(hub::DEFAULT_MODELS[0].revision); }
  static std::string nomic_revision() { return std::string(hub::DEFAULT_MODELS[1].revision); }

  // The same models loaded in this process from the generated files.
  engines::QwenEngine load_qwen(bool cpu) const {
    engines::QwenLoadOptions o;
    o.tokenizer_file = qwen_dir() / "tokenizer.json";
    o.config_file = qwen_dir() / "config.json";
    o.weight_files = {qwen_dir() / "model.safetensors"};
    o.cpu = cpu;
    auto e = engines::QwenEngine::load(std::move(o));
    if (!e) throw std::runtime_error(e.error().report());
    return std::move(*e);
  }
  engines::NomicEngine load_nomic(bool cpu) const {
    engines::NomicLoadOptions o;
    o.tokenizer_file = nomic_dir() / "tokenizer.json";
    o.config_file = nomic_dir() / "config.json";
    o.weight_file = nomic_dir() / "model.safetensors";
    o.cpu = cpu;
    auto e = engines::NomicEngine::load(std::move(o));
    if (!e) throw std::runtime_error(e.error().report());
    return std::move(*e);
  }

  std::filesystem::path hf_home() const { return dir_.path() / "hf"; }
  std::filesystem::path qwen_dir() const { return dir_.path() / "qwen"; }
  std::filesystem::path nomic_dir() const { return dir_.path() / "nomic"; }

 private:
  // Blobs named by made-up etags, snapshot links at the pinned commit, and
  // refs for the commit itself and for "main".
  void place(const hub::ModelSpec& spec, const std::filesystem::path& from) const {
    hub::HubCache cache(hf_home() / "hub");
    int n = 0;
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) {
      const std::string etag = std::string(39, 'e') + std::to_string(n++);
      const auto blob = cache.blob_path(spec.id, etag);
      std::filesystem::create_directories(blob.parent_path());
      std::filesystem::copy_file(from / f, blob);
      ASSERT_TRUE(cache.link_snapshot(spec.id, spec.revision, f, etag));
    }
    for (const std::string_view ref : {spec.revision, std::string_view("main")}) {
      ASSERT_TRUE(cache.write_ref(spec.id, ref, spec.revision));
    }
  }

  dadid::testing::TempDir dir_;
  std::string endpoint_ = "http://127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port());
};

}  // namespace qx_slm::testing
