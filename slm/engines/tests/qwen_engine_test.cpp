// The chat engine against numpy's forward of tiny random Qwen3 models, its
// generation loop, streaming, parameters and load paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>

#include "slm/engines/device.hpp"
#include "slm/engines/qwen_engine.hpp"
#include "slm/engines/tests/engine_fixture.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/model_files.hpp"
#include "slm/tensor/compute_pool.hpp"
#include "slm/tensor/kernels.hpp"
#include "slm/tensor/safetensors.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::engines {
namespace {

using dadid::testing::TempDir;
using testing::OfflineHub;
using testing::run_tiny_models;

struct Tiny {
  TempDir dir;
  explicit Tiny(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    a.insert(a.begin() + 1, dir.path().string());
    run_tiny_models(a);
  }
  std::filesystem::path operator/(const std::string& f) const { return dir / f; }
};

QwenLoadOptions local(const Tiny& m, bool cpu) {
  QwenLoadOptions o;
  o.tokenizer_file = m / "tokenizer.json";
  o.config_file = m / "config.json";
  o.weight_files = {m / "model.safetensors"};
  o.cpu = cpu;
  return o;
}

QwenEngine load_ok(QwenLoadOptions o) {
  auto e = QwenEngine::load(std::move(o));
  EXPECT_TRUE(e) << e.error().report();
  if (!e) throw std::runtime_error("load failed");
  return std::move(*e);
}

nlohmann::json reference(const Tiny& m, const std::vector<std::uint32_t>& ids, int steps, float penalty, int last_n) {
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return nlohmann::json::parse(run_tiny_models({"qwen_ref", m.dir.path().string(), list, std::to_string(steps),
                                                std::to_string(penalty), std::to_string(last_n)}));
}

GenerateParams greedy(std::size_t n, float penalty = 1.1f) {
  GenerateParams p;
  p.sample_len = n;
  p.repeat_penalty = penalty;
  return p;
}

const std::vector<std::uint32_t> kPrompt{72, 101, 108};  // "Hel" as byte tokens

// Every step's logits, from the whole prompt and then one token at a time
// through the cache, against numpy's full recomputation; the fed ids are
// numpy's greedy choices under the repeat penalty.
TEST(QwenEngineTest, LogitsMatchTheNumpyForward) {
  OfflineHub hub;
  struct Case {
    const char* dtype;
    const char* tie;
    bool cpu;
    double tol;  // relative to the largest logit
  };
  for (const Case& c : {Case{"f32", "tie", true, 2e-5}, Case{"f32", "untied", true, 2e-5},
                        Case{"bf16", "tie", false, 3e-2}, Case{"bf16", "untied", false, 3e-2},
                        Case{"bf16", "untied", true, 2e-5}, Case{"f32", "untied", false, 3e-2}}) {
    SCOPED_TRACE(std::string(c.dtype) + " " + c.tie + (c.cpu ? " cpu" : " metal"));
    Tiny m({"qwen", c.dtype, c.tie});
    auto ref = reference(m, kPrompt, 6, 1.1f, 64);
    QwenEngine e = load_ok(local(m, c.cpu));
    EXPECT_EQ(e.device(), c.cpu ? Device::Cpu : Device::Metal0);
    // The model has two kv heads: one and two threads project q/k/v inside
    // the attention job, three take the separate projection job.
    for (std::size_t threads : {1u, 2u, 3u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      tensor::set_compute_threads(threads);
      e.clear_cache_for_testing();
      std::vector<std::uint32_t> ids = kPrompt;
      for (std::size_t step = 0; step < 6; ++step) {
        auto logits = step == 0 ? e.forward_for_testing(ids, 0)
                                : e.forward_for_testing(std::span(&ids.back(), 1), ids.size() - 1);
        ASSERT_TRUE(logits) << logits.error().report();
        const auto& want = ref["logits"][step];
        ASSERT_EQ(logits->size(), want.size());
        double scale = 0, worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) scale = std::max(scale, std::abs(want[i].get<double>()));
        for (std::size_t i = 0; i < want.size(); ++i) {
          worst = std::max(worst, std::abs((*logits)[i] - want[i].get<double>()));
        }
        EXPECT_LE(worst, c.tol * scale) << "step " << step;
        ids.push_back(ref["ids"][step].get<std::uint32_t>());
      }
    }
  }
  tensor::set_compute_threads(0);
}

// One decoding step far into the cache (the step reads its keys and values
// in blocks) gives the logits the prompt path computes for the same last
// position with its own GEMM attention.
TEST(QwenEngineTest, DecodingFarIntoTheCacheMatchesThePromptPath) {
  OfflineHub hub;
  for (const char* dtype : {"f32", "bf16"}) {
    SCOPED_TRACE(dtype);
    const bool cpu = std::string(dtype) == "f32";
    Tiny m({"qwen", dtype, "untied"});
    {
      // The rotary table is computed, not stored: room for a long sequence.
      std::ifstream in(m / "config.json");
      auto cfg = nlohmann::json::parse(in);
      cfg["max_position_embeddings"] = 1024;
      std::ofstream(m / "config.json") << cfg.dump();
    }
    QwenEngine e = load_ok(local(m, cpu));
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 601; ++i) ids.push_back((i * 37 + 11) % 256);
    // The bf16 model on the exact kernels, and on the bf16 dot product where
    // the CPU has it (activations rounded to bf16 by the prompt's GEMM and the
    // step's GEMV alike, at different points): a looser bound, still well
    // inside the one against numpy.
    const auto isas = tensor::supported_isas();
    std::vector<std::pair<tensor::Isa, double>> variants{{isas.front(), cpu ? 2e-5 : 2e-3}};
    if (!cpu && isas.front() == tensor::Isa::Avx512Bf16) variants = {{tensor::Isa::Avx512, 2e-3}, {isas.front(), 1e-2}};
    for (auto [isa, tol] : variants) {
      SCOPED_TRACE(std::string(tensor::isa_name(isa)));
      ASSERT_TRUE(tensor::force_isa_for_testing(isa));
      // The whole prompt on the same variant's kernels.
      tensor::set_compute_threads(0);
      e.clear_cache_for_testing();
      auto whole = e.forward_for_testing(ids, 0);
      ASSERT_TRUE(whole) << whole.error().report();
      const std::vector<float> want(whole->begin(), whole->end());
      double scale = 0;
      for (float v : want) scale = std::max(scale, double(std::abs(v)));
      for (std::size_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tensor::set_compute_threads(threads);
        e.clear_cache_for_testing();
        ASSERT_TRUE(e.forward_for_testing(std::span(ids).first(ids.size() - 1), 0));
        auto step = e.forward_for_testing(std::span(&ids.back(), 1), ids.size() - 1);
        ASSERT_TRUE(step) << step.error().report();
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::abs((*step)[i] - want[i])));
        EXPECT_LE(worst, tol * scale);
      }
    }
    ASSERT_TRUE(tensor::force_isa_for_testing(isas.front()));
  }
  tensor::set_compute_threads(0);
}

// A bf16 model's greedy text is the same on every kernel variant this CPU
// runs: the scalar and widening paths, and the bf16 dot product (x rounded
// to bf16) where the CPU has it.
TEST(QwenEngineTest, Bf16DotProductKeepsTheGreedyText) {
  const auto isas = tensor::supported_isas();
  OfflineHub hub;
  for (const char* tie : {"tie", "untied"}) {
    SCOPED_TRACE(tie);
    Tiny m({"qwen", "bf16", tie});
    QwenEngine e = load_ok(local(m, false));
    std::map<tensor::Isa, std::string> text;
    for (auto isa : isas) {
      ASSERT_TRUE(tensor::force_isa_for_testing(isa));
      auto out = e.generate("Hello there", greedy(24, 1.0f));
      ASSERT_TRUE(out) << out.error().report();
      EXPECT_EQ(out->generated_tokens, 24u);
      text[isa] = out->text;
    }
    for (auto isa : isas) EXPECT_EQ(text[isa], text[tensor::Isa::Scalar]) << tensor::isa_name(isa);
  }
  ASSERT_TRUE(tensor::force_isa_for_testing(isas.front()));
}

// Greedy generation picks numpy's ids in f32, and the text is the decoding
// of exactly those ids whatever sample_len cuts it at (the detokeniser's
// held-back tail included).
TEST(QwenEngineTest, GreedyGenerationFollowsTheReference) {
  OfflineHub hub;
  Tiny m({"qwen", "f32", "untied"});
  auto ref = reference(m, kPrompt, 12, 1.1f, 4);
  QwenEngine e = load_ok(local(m, true));
  auto tok = tokenizer::Tokenizer::from_file(m / "tokenizer.json");
  ASSERT_TRUE(tok);
  const std::set<std::uint32_t> eos(e.eos_token_ids().begin(), e.eos_token_ids().end());
  EXPECT_EQ(e.eos_token_ids(), (std::vector<std::uint32_t>{300, 301}));
  for (std::size_t n : {0u, 1u, 2u, 5u, 8u, 12u}) {
    SCOPED_TRACE("sample_len " + std::to_string(n));
    GenerateParams p = greedy(n);
    p.repeat_last_n = 4;
    auto out = e.generate("Hel", p);
    ASSERT_TRUE(out) << out.error().report();
    std::vector<std::uint32_t> ids;
    std::size_t generated = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ++generated;
      auto id = ref["ids"][i].get<std::uint32_t>();
      if (eos.count(id)) break;
      ids.push_back(id);
    }
    EXPECT_EQ(out->prompt_tokens, 3u);
    EXPECT_EQ(out->generated_tokens, generated);
    EXPECT_EQ(out->text, *tok->decode(ids, true));
  }
}

TEST(QwenEngineTest, StreamingHandsOutTheSameTextInPieces) {
  OfflineHub hub;
  Tiny m({"qwen", "bf16", "untied"});
  QwenEngine e = load_ok(local(m, false));
  GenerateParams p;
  p.temperature = 0.9;
  p.top_k = 50;
  p.seed = 7;
  p.sample_len = 12;
  auto whole = e.generate("Hello", p);
  ASSERT_TRUE(whole) << whole.error().report();
  std::vector<std::string> pieces;
  auto counts = e.generate_streaming("Hello", p, [&](std::string_view s) {
    pieces.emplace_back(s);
    return true;
  });
  ASSERT_TRUE(counts) << counts.error().report();
  std::string joined;
  for (const auto& s : pieces) {
    EXPECT_FALSE(s.empty());
    joined += s;
  }
  EXPECT_EQ(joined, whole->text);
  EXPECT_EQ(counts->first, whole->prompt_tokens);
  EXPECT_EQ(counts->second, whole->generated_tokens);
  ASSERT_GE(pieces.size(), 2u) << "the fixture should give several pieces";

  // A sink that stops at its first piece: no further step is taken, and the
  // tail still comes through decode_rest.
  std::vector<std::string> got;
  auto stopped = e.generate_streaming("Hello", p, [&](std::string_view s) {
    got.emplace_back(s);
    return false;
  });
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), pieces.front());
  EXPECT_LE(got.size(), 2u);
  EXPECT_LT(stopped->second, counts->second);
  EXPECT_TRUE(whole->text.starts_with(got.front()));
}

TEST(QwenEngineTest, EndTokens) {
  OfflineHub hub;
  Tiny m({"qwen_eos"});
  const std::string prompt = dadid::testing::read_file(m / "eos_prompt.txt");
  QwenEngine e = load_ok(local(m, true));
  ASSERT_EQ(e.eos_token_ids().size(), 1u);  // only "<|im_end|>" is in this vocabulary
  // An end token at the first step: nothing to show, one token counted.
  auto out = e.generate(prompt, greedy(10, 1.0f));
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->generated_tokens, 1u);
  EXPECT_EQ(out->prompt_tokens, 1u);
  int calls = 0;
  auto counts = e.generate_streaming(prompt, greedy(10, 1.0f), [&](std::string_view) { return ++calls, true; });
  ASSERT_TRUE(counts);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{1, 1}));

  // sample_len 0: no step at all.
  counts = e.generate_streaming("abc", greedy(0), [&](std::string_view) { return ++calls, true; });
  ASSERT_TRUE(counts);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{3, 0}));

  // Neither end token: the load fails.
  auto tok = testing::read_json(m / "tokenizer.json");
  tok["added_tokens"] = nlohmann::json::array();
  dadid::testing::write_file(m / "tokenizer.json", tok.dump());
  auto bad = QwenEngine::load(local(m, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot find Qwen EOS tokens in tokenizer");
}

TEST(QwenEngineTest, SeededSamplingRepeats) {
  OfflineHub hub;
  Tiny m({"qwen", "f32", "untied"});
  QwenEngine e = load_ok(local(m, true));
  std::set<std::string> texts;
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    for (auto [k, pp] : {std::pair<std::optional<std::size_t>, std::optional<double>>{std::nullopt, std::nullopt},
                         {40, std::nullopt}, {std::nullopt, 0.9}, {60, 0.8}}) {
      GenerateParams p;
      p.temperature = 1.2;
      p.top_k = k;
      p.top_p = pp;
      p.seed = seed;
      p.sample_len = 10;
      auto a = e.generate("Hi", p);
      auto b = e.generate("Hi", p);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->text, b->text);
      EXPECT_EQ(a->generated_tokens, b->generated_tokens);
      texts.insert(a->text);
    }
  }
  EXPECT_GT(texts.size(), 4u) << "different seeds and modes should not all give the same text";
}

TEST(QwenEngineTest, BadParametersAndPositionsAreErrors) {
  OfflineHub hub;
  Tiny m({"qwen", "f32", "untied"});
  QwenEngine e = load_ok(local(m, true));
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    const char* name;
    GenerateParams p;
    const char* error;
  };
  auto with = [](auto f) {
    GenerateParams p = greedy(3);
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"nan temperature", with([&](GenerateParams& p) { p.temperature = nan; }), "temperature must be a finite number"},
      {"infinite temperature", with([&](GenerateParams& p) { p.temperature = inf; }), "temperature must be a finite number"},
      {"top_k 0", with([](GenerateParams& p) { p.temperature = 1, p.top_k = 0; }), "top_k must be at least 1"},
      {"nan top_p", with([&](GenerateParams& p) { p.temperature = 1, p.top_p = nan; }), "top_p must be a finite number"},
      {"penalty 0", with([](GenerateParams& p) { p.repeat_penalty = 0; }), "repeat_penalty must be a finite number above 0"},
      {"negative penalty", with([](GenerateParams& p) { p.repeat_penalty = -1.1f; }), "repeat_penalty must be a finite number above 0"},
      {"nan penalty", with([](GenerateParams& p) { p.repeat_penalty = NAN; }), "repeat_penalty must be a finite number above 0"},
  };
  for (const auto& c : cases) {
    auto out = e.generate("Hi", c.p);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }
  // Greedy ignores top_k and top_p whatever they say.
  auto g = e.generate("Hi", with([&](GenerateParams& p) { p.top_k = 0, p.top_p = nan, p.seed = 9; }));
  auto plain = e.generate("Hi", greedy(3));
  ASSERT_TRUE(g && plain);
  EXPECT_EQ(g->text, plain->text);

  auto empty = e.generate("", greedy(3));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the prompt encodes to no tokens");

  // The tiny model has 48 positions: a longer prompt is an error, never a
  // read out of bounds; a completion that would run past the end stops at
  // the last position with what it made (the token sampled there included).
  auto too_long = e.generate(std::string(49, 'a'), greedy(1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "the sequence would pass the model's 48 positions");
  auto fits = e.generate(std::string(40, 'a'), greedy(8, 1.0f));
  ASSERT_TRUE(fits) << fits.error().report();
  auto runs_out = e.generate(std::string(40, 'a'), greedy(10, 1.0f));
  ASSERT_TRUE(runs_out) << runs_out.error().report();
  EXPECT_EQ(runs_out->prompt_tokens + runs_out->generated_tokens, 49u);
  EXPECT_TRUE(runs_out->text.starts_with(fits->text)) << runs_out->text;
  // The next completion starts clean.
  auto again = e.generate("Hi", greedy(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, plain->text);
}

TEST(QwenEngineTest, WeightFileLists) {
  OfflineHub hub;
  Tiny m({"qwen", "f32", "untied"});
  QwenEngine whole = load_ok(local(m, true));
  auto want = whole.generate("Hey", greedy(6));
  ASSERT_TRUE(want);

  // Two shards, in that order.
  auto file = tensor::SafetensorsFile::open(m / "model.safetensors");
  ASSERT_TRUE(file);
  const auto& all = file->tensors();
  const std::size_t half = all.size() / 2;
  ASSERT_TRUE(tensor::write_safetensors(m / "a.safetensors", std::span(all).first(half)));
  ASSERT_TRUE(tensor::write_safetensors(m / "b.safetensors", std::span(all).subspan(half)));
  auto o = local(m, true);
  o.weight_files = {m / "a.safetensors", m / "b.safetensors"};
  QwenEngine split = load_ok(o);
  auto got = split.generate("Hey", greedy(6));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, want->text);

  // An empty path (what a trailing comma names) cannot be opened.
  o.weight_files = {m / "model.safetensors", ""};
  auto bad = QwenEngine::load(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot open weight file \"\"");
  // Only one shard: a tensor is missing.
  o.weight_files = {m / "a.safetensors"};
  bad = QwenEngine::load(o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing tensor"), std::string::npos) << bad.error().message();
}

// Without local files the hub resolves them: here the cache holds a
// repository without an index, so its single model.safetensors is used and
// nothing reaches the (closed) endpoint.
TEST(QwenEngineTest, LoadsASingleFileRepositoryFromTheHubCache) {
  OfflineHub hub;
  Tiny m({"qwen", "bf16", "untied"});
  hub::HubCache cache(hub.home() / "hub");
  const std::string commit(40, 'c');
  int n = 0;
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) {
    const std::string etag = std::string(39, 'e') + std::to_string(n++);
    std::filesystem::create_directories(cache.blob_path("test/tiny-qwen", etag).parent_path());
    std::filesystem::copy_file(m / f, cache.blob_path("test/tiny-qwen", etag));
    ASSERT_TRUE(cache.link_snapshot("test/tiny-qwen", commit, f, etag));
  }
  ASSERT_TRUE(cache.write_ref("test/tiny-qwen", "main", commit));
  // The engine loads what the hub resolves from its cache.
  auto files = hub::resolve_model_files("test/tiny-qwen", "main", {}, hub::WeightLayout::kMaybeSharded);
  ASSERT_TRUE(files) << files.error().report();
  QwenLoadOptions o;
  o.tokenizer_file = files->tokenizer;
  o.config_file = files->config;
  o.weight_files = files->weights;
  o.cpu = false;
  QwenEngine from_hub = load_ok(o);
  QwenEngine direct = load_ok(local(m, false));
  auto a = from_hub.generate("Hey", greedy(5));
  auto b = direct.generate("Hey", greedy(5));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, b->text);

  // A model the cache lacks fails on the closed endpoint.
  EXPECT_FALSE(hub::resolve_model_files("test/absent", "main", {}, hub::WeightLayout::kMaybeSharded));
}

TEST(QwenEngineTest, LoadFailures) {
  OfflineHub hub;
  Tiny m({"qwen", "f32", "untied"});
  set_metal_available_for_testing(false);
  auto no_metal = QwenEngine::load(local(m, false));
  set_metal_available_for_testing(true);
  ASSERT_FALSE(no_metal);
  EXPECT_EQ(no_metal.error().message(), "cannot create Metal device 0: no Metal device is available");

  auto o = local(m, true);
  o.adapter_path = (m / "no-such-adapter").string();
  EXPECT_FALSE(QwenEngine::load(o));

  dadid::testing::write_file(m / "config.json", "{\"hidden_size\": 64");
  auto bad_config = QwenEngine::load(local(m, true));
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().message(), "config.json is not valid JSON");
  auto cfg = nlohmann::json::parse(R"({"vocab_size":320,"hidden_size":64,"intermediate_size":96,
    "num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,
    "max_position_embeddings":48,"rms_norm_eps":1e-6,"rope_theta":10000.0,"tie_word_embeddings":false})");
  dadid::testing::write_file(m / "config.json", cfg.dump());
  auto misshapen = QwenEngine::load(local(m, true));
  ASSERT_FALSE(misshapen);
  EXPECT_EQ(misshapen.error().message(),
            "tensor model.layers.0.self_attn.q_proj.weight has shape [128, 64], expected [64, 64]");
}

// config.json read as a record: each fault in the wording the engine has
// always used, unknown members (nested ones too) skipped.
TEST(QwenEngineTest, ConfigFaultsInTheirOwnWords) {
  const std::string base = R"("vocab_size":320,"hidden_size":64,"intermediate_size":96,"num_hidden_layers":2,)"
                           R"("num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,)"
                           R"("max_position_embeddings":48,"rms_norm_eps":1e-6,"rope_theta":10000.0)";
  const auto with = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {with(""), ""},
      {with(R"(,"tie_word_embeddings":true,"attention_bias":false,"rope_scaling":{"a":[1,{"b":null}]})"), ""},
      {with(R"(,"attention_bias":"sometimes")"), ""},
      {R"({"hidden_size": 64)", "config.json is not valid JSON"},
      {with("") + " x", "config.json is not valid JSON"},
      {"[1, 2]", "config.json is not a JSON object"},
      {R"({"hidden_size":64})", "config.json: missing field `vocab_size`"},
      {with(R"(,"head_dim":16)"), "config.json: duplicate field `head_dim`"},
      {R"({"vocab_size":0})", "config.json: `vocab_size` must be a positive integer"},
      {R"({"vocab_size":-3})", "config.json: `vocab_size` must be a positive integer"},
      {R"({"vocab_size":1.5})", "config.json: `vocab_size` must be a positive integer"},
      {R"({"vocab_size":"320"})", "config.json: `vocab_size` must be a positive integer"},
      {R"({"rope_theta":0})", "config.json: `rope_theta` must be a positive number"},
      {R"({"rms_norm_eps":null})", "config.json: `rms_norm_eps` must be a positive number"},
      {with(R"(,"tie_word_embeddings":1)"), "config.json: `tie_word_embeddings` must be true or false"},
      {with(R"(,"attention_bias":true)"), "config.json: attention biases are not supported"},
  };
  for (const auto& c : cases) {
    auto got = parse_qwen3_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  auto read = parse_qwen3_config(with(R"(,"tie_word_embeddings":true)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vocab_size, 320u);
  EXPECT_EQ(read->num_key_value_heads, 2u);
  EXPECT_EQ(read->rms_norm_eps, 1e-6);
  EXPECT_EQ(read->rope_theta, 10000.0);
  EXPECT_TRUE(read->tie_word_embeddings);

  std::string odd_heads = base;
  odd_heads.replace(odd_heads.find(R"("num_attention_heads":4)"), 23, R"("num_attention_heads":3)");
  EXPECT_EQ(parse_qwen3_config("{" + odd_heads + "}").error().message(),
            "config.json: `num_attention_heads` is not a multiple of `num_key_value_heads`");
  std::string odd_dim = base;
  odd_dim.replace(odd_dim.find(R"("head_dim":16)"), 13, R"("head_dim":15)");
  EXPECT_EQ(parse_qwen3_config("{" + odd_dim + "}").error().message(), "config.json: `head_dim` must be even");
}

}  // namespace
}  // namespace qx_slm::engines
