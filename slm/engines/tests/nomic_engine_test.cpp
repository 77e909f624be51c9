// The embedding engine against numpy's forward of a tiny random Nomic BERT.

#include <gtest/gtest.h>

#include <cmath>

#include "slm/engines/device.hpp"
#include "slm/engines/nomic_engine.hpp"
#include "slm/engines/tests/engine_fixture.hpp"
#include "slm/hub/model_files.hpp"

namespace qx_slm::engines {
namespace {

using dadid::testing::TempDir;
using testing::OfflineHub;
using testing::run_tiny_models;

NomicLoadOptions local(const TempDir& d, bool cpu) {
  NomicLoadOptions o;
  o.tokenizer_file = d / "tokenizer.json";
  o.config_file = d / "config.json";
  o.weight_file = d / "model.safetensors";
  o.cpu = cpu;
  return o;
}

NomicEngine load_ok(NomicLoadOptions o) {
  auto e = NomicEngine::load(std::move(o));
  EXPECT_TRUE(e) << e.error().report();
  if (!e) throw std::runtime_error("load failed");
  return std::move(*e);
}

double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// A padded batch of texts of different lengths, in f32 and bf16 weight
// files (widened to f32 at load), on both devices.
TEST(NomicEngineTest, PaddedBatchMatchesTheNumpyForward) {
  OfflineHub hub;
  const std::vector<std::string> texts = {"the cat sat on the mat.", "hello", "a dog ran far, the dogs ran!"};
  for (const char* dtype : {"f32", "bf16"}) {
    for (bool cpu : {true, false}) {
      SCOPED_TRACE(std::string(dtype) + (cpu ? " cpu" : " metal"));
      TempDir d;
      run_tiny_models({"nomic", d.path().string(), dtype});
      NomicEngine e = load_ok(local(d, cpu));
      // The file pads to a fixed 16; the engine pads to the longest text.
      auto enc = e.tokenizer().encode_batch(texts, true);
      ASSERT_TRUE(enc);
      const std::size_t len = enc->front().ids.size();
      EXPECT_EQ(len, 12u);
      nlohmann::json batch = {{"ids", nlohmann::json::array()}, {"mask", nlohmann::json::array()}};
      for (const auto& x : *enc) batch["ids"].push_back(x.ids), batch["mask"].push_back(x.attention_mask);
      EXPECT_EQ(batch["mask"][1], (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      auto want = nlohmann::json::parse(run_tiny_models({"nomic_ref", d.path().string(), batch.dump()}));

      auto got = e.embed(texts);
      ASSERT_TRUE(got) << got.error().report();
      ASSERT_EQ(got->size(), texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ((*got)[i].size(), 48u);
        EXPECT_NEAR(dot((*got)[i], (*got)[i]), 1.0, 1e-5);
        for (std::size_t j = 0; j < 48; ++j) EXPECT_NEAR((*got)[i][j], want[i][j].get<double>(), 2e-5) << i << "," << j;
      }
      // Padding adds nothing: the short text alone gives the same vector.
      auto alone = e.embed(std::vector<std::string>{"hello"});
      ASSERT_TRUE(alone);
      for (std::size_t j = 0; j < 48; ++j) EXPECT_NEAR((*alone)[0][j], (*got)[1][j], 2e-5);
    }
  }
}

TEST(NomicEngineTest, EdgeCases) {
  OfflineHub hub;
  TempDir d;
  run_tiny_models({"nomic", d.path().string(), "f32"});
  NomicEngine e = load_ok(local(d, true));
  auto none = e.embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  set_metal_available_for_testing(false);
  auto no_metal = NomicEngine::load(local(d, false));
  set_metal_available_for_testing(true);
  ASSERT_FALSE(no_metal);
  EXPECT_EQ(no_metal.error().message(), "cannot create Metal device 0: no Metal device is available");

  // A text that encodes to nothing (no special tokens in this variant) has
  // an all-zero mask in a padded batch: an error, not a NaN vector.
  auto tok = testing::read_json(d / "tokenizer.json");
  tok["post_processor"] = nullptr;
  dadid::testing::write_file(d / "tokenizer.json", tok.dump());
  NomicEngine bare = load_ok(local(d, true));
  auto empty_text = bare.embed(std::vector<std::string>{"the cat", ""});
  ASSERT_FALSE(empty_text);
  EXPECT_EQ(empty_text.error().message(), "text 1 has no tokens to embed");
  // A vocabulary id past the embedding rows is refused.
  auto cfg = testing::read_json(d / "config.json");
  cfg["n_inner"] = 81;
  dadid::testing::write_file(d / "config.json", cfg.dump());
  auto misshapen = NomicEngine::load(local(d, true));
  ASSERT_FALSE(misshapen);
  EXPECT_EQ(misshapen.error().message(), "tensor encoder.layers.0.mlp.fc11.weight has shape [80, 48], expected [81, 48]");
  cfg["n_inner"] = 80;
  cfg["prenorm"] = true;
  dadid::testing::write_file(d / "config.json", cfg.dump());
  auto prenorm = NomicEngine::load(local(d, true));
  ASSERT_FALSE(prenorm);
  EXPECT_EQ(prenorm.error().message(), "config.json: `prenorm` true is not supported");
}

// Local files still need a hub client, which needs a cache location: the
// resolution the callers run before the engine loads fails without one.
TEST(NomicEngineTest, HubClientIsCreatedEvenForLocalFiles) {
  OfflineHub hub;
  TempDir d;
  run_tiny_models({"nomic", d.path().string(), "f32"});
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HF_HOME");
  ::unsetenv("HOME");
  const hub::LocalFiles all_local{d / "tokenizer.json", std::vector{d / "model.safetensors"}, d / "config.json"};
  auto files = hub::resolve_model_files("test/tiny-nomic", "main", all_local, hub::WeightLayout::kSingle);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "failed to initialize Hugging Face Hub client");
  // With the cache location back, the same files resolve to themselves and load.
  ::setenv("HF_HOME", hub.home().c_str(), 1);
  files = hub::resolve_model_files("test/tiny-nomic", "main", all_local, hub::WeightLayout::kSingle);
  ASSERT_TRUE(files) << files.error().report();
  EXPECT_EQ(files->tokenizer, d / "tokenizer.json");
  EXPECT_EQ(files->weights, std::vector{d / "model.safetensors"});
  EXPECT_EQ(files->config, d / "config.json");
  EXPECT_TRUE(NomicEngine::load(local(d, true)));
}

// config.json read as a record: the architecture variants it refuses by
// name, each fault in the engine's own wording.
TEST(NomicEngineTest, ConfigFaultsInTheirOwnWords) {
  const std::string base = R"("n_embd":48,"n_head":4,"n_layer":2,"n_inner":80,"type_vocab_size":2,)"
                           R"("layer_norm_epsilon":1e-12,"rotary_emb_base":1000)";
  const auto with = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(""), ""},
      {with(R"(,"prenorm":false,"causal":null,"rotary_emb_fraction":1,"activation_function":"swiglu","x":[{}])"), ""},
      {"{", "config.json is not valid JSON"},
      {"true", "config.json is not a JSON object"},
      {R"({"n_embd":48})", "config.json: missing field `n_head`"},
      {R"({"n_head":0})", "config.json: `n_head` must be a positive integer"},
      {R"({"layer_norm_epsilon":-1})", "config.json: `layer_norm_epsilon` must be a positive number"},
      {with(R"(,"qkv_proj_bias":true)"), "config.json: `qkv_proj_bias` true is not supported"},
      {with(R"(,"causal":"no")"), "config.json: `causal` true is not supported"},
      {with(R"(,"rotary_emb_fraction":0.5)"), "config.json: only `rotary_emb_fraction` 1.0 is supported"},
      {with(R"(,"activation_function":"gelu")"), "config.json: only the swiglu activation is supported"},
      {R"({"n_embd":50,"n_head":4,"n_layer":2,"n_inner":80,"type_vocab_size":2,"layer_norm_epsilon":1e-12,)"
       R"("rotary_emb_base":1000})",
       "config.json: `n_embd` must split into heads of an even size"},
  };
  for (const auto& [text, error] : cases) {
    auto got = parse_nomic_config(text);
    if (error.empty()) {
      EXPECT_TRUE(got) << text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().message(), error) << text;
    }
  }
  auto read = parse_nomic_config(with(""));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->n_inner, 80u);
  EXPECT_EQ(read->layer_norm_epsilon, 1e-12);
  EXPECT_EQ(read->rotary_emb_base, 1000.0);
}

}  // namespace
}  // namespace qx_slm::engines
