/*
 * Tests adapter configuration parsing, PEFT key mapping, the cache location and the merge of LoRA
 * pairs into base weights. The merge tests build a fresh model and adapter in a temporary
 * directory, call ensure_merged_weights, then check values, cache path, merge.json or log lines.
 * The key in expected.json ties these together, because it names the directory in which a result
 * must appear. Several tests change the adapter on disk between calls, so the order of their steps
 * matters. Environment variables and the logger registry are process-wide and are changed through
 * scope guards.
 */
#include "slm/engines/lora.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dadid_testing/temp_dir.hpp"
#include "slm/engines/tests/lora_fixture.hpp"
#include "slm/tensor/convert.hpp"
#include "slm/tensor/safetensors.hpp"

using namespace qx_slm::engines;
using namespace qx_slm::tensor;
using dadid::testing::read_file;
using dadid::testing::TempDir;
using dadid::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Captures what the merge logs under its target.
class LogCapture {
 public:
  // The pattern turns each record into "level|message", the form the tests search for. The drop
  // has to come first, because register_logger throws when the name is already taken.
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%v");
    spdlog::drop("qx_slm_core::lora");
    logger_ = std::make_shared<spdlog::logger>("qx_slm_core::lora", sink);
    logger_->set_level(spdlog::level::info);
    spdlog::register_logger(logger_);
  }
  // Without the drop the registry would keep a logger whose sink refers to the destroyed stream.
  ~LogCapture() { spdlog::drop("qx_slm_core::lora"); }
  std::string text() const { return out_.str(); }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa". The needle must not be empty, since that would match at every position.
  int count(const std::string& needle) const {
    int n = 0;
    std::string s = out_.str();
    for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // Declared before logger_ so that it is destroyed after it; the sink holds a reference to this
  // stream, not a copy.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Sets a variable for the lifetime of the object, or removes it when value is null, and puts the
// earlier state back at the end. Nested guards unwind in reverse order, as the scopes close.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the environment.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // An empty optional means the variable did not exist, so it is removed again; a variable that
    // was set but empty is restored as empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets its own directory and its own run of the Python script, so one that damages the
// adapter or the cache cannot affect another.
class LoraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx_slm::testing::make_lora_fixture(dir_.path());
    fixture_ = nlohmann::json::parse(read_file(dir_ / "expected.json"));
  }
  // The base files are listed in the order the script hashed them and with the same path text.
  // Swapping them or spelling the paths differently would give a key other than the one in
  // expected.json. The cache directory is only named here, not created.
  MergeRequest request() const {
    return MergeRequest{dir_ / "adapter", {dir_ / "base1.safetensors", dir_ / "base2.safetensors"}, dir_ / "cache"};
  }
  // Rewrites the adapter with `tensors` (our writer) and optionally a new
  // configuration.
  void rewrite_adapter(const std::vector<NamedTensor>& tensors) {
    // A failed assertion here returns from this helper only; the calling test carries on with the
    // old adapter file.
    ASSERT_TRUE(write_safetensors(dir_ / "adapter" / "adapter_model.safetensors", tensors));
  }
  std::vector<std::byte> bytes(std::size_t n) const { return std::vector<std::byte>(n * 4); }

  TempDir dir_;
  // Holds "expected", which maps each target weight name to its merged values in row-major order,
  // and "key", the cache key as hex.
  nlohmann::json fixture_;
};

// Flattens an error to "message / cause / cause", so one substring can check the message together
// with its first cause. Returns "ok" if the configuration loads.
std::string load_error(const std::string& config_text) {
  TempDir d;
  write_file(d / "adapter_config.json", config_text);
  auto r = load_adapter_config(d.path());
  if (r) return "ok";
  std::string s = r.error().message();
  for (const auto& c : r.error().causes()) s += " / " + c;
  return s;
}

}  // namespace

// The scale is lora_alpha / r, or lora_alpha / sqrt(r) with use_rslora: 16 / 8 = 2, 16 / sqrt(4) =
// 8 and 16.5 / 8 = 2.0625. These quotients are exact in binary.
TEST(LoraConfigTest, ScalesAndValidation) {
  struct Case {
    const char* json;
    const char* result;  // "ok:<scale>" or an error text it must contain
  };
  const Case cases[] = {
      {R"({"r": 8, "lora_alpha": 16, "peft_type": "LORA"})", "ok:2"},
      {R"({"r": 4, "lora_alpha": 16, "use_rslora": true, "peft_type": "LORA"})", "ok:8"},
      {R"({"r": 8, "lora_alpha": 16.5, "use_rslora": false, "peft_type": "LORA", "base_model_name_or_path": null, "x": [1]})",
       "ok:2.0625"},
      {R"({"r": 8, "lora_alpha": 16, "peft_type": "lora"})", "unsupported peft_type lora; only LORA is supported"},
      {R"({"r": 0, "lora_alpha": 16, "peft_type": "LORA"})", "adapter r must be > 0"},
      {R"({"r": 0, "lora_alpha": 16, "peft_type": "IA3"})", "unsupported peft_type IA3"},  // type test first
      {R"({"r": 8, "r": 8, "lora_alpha": 16, "peft_type": "LORA"})", "parse adapter_config.json / duplicate field `r`"},
      {R"({"r": 8, "lora_alpha": 16})", "parse adapter_config.json / missing field `peft_type`"},
      {R"({"lora_alpha": 16, "peft_type": "LORA"})", "missing field `r`"},
      {R"({"r": 8.0, "lora_alpha": 16, "peft_type": "LORA"})", "field `r`"},
      {R"({"r": -1, "lora_alpha": 16, "peft_type": "LORA"})", "field `r`"},
      {R"({"r": 8, "lora_alpha": "16", "peft_type": "LORA"})", "field `lora_alpha`"},
      {R"({"r": 8, "lora_alpha": 16, "use_rslora": null, "peft_type": "LORA"})", "field `use_rslora`"},
      {R"({"r": 8, "lora_alpha": 16, "peft_type": "LORA", "base_model_name_or_path": 3})", "base_model_name_or_path"},
      {R"([1])", "parse adapter_config.json / expected a JSON object"},
      {R"({"r": 8,)", "parse adapter_config.json / [json.exception.parse_error"},
      // Only the members the program reads are checked for duplicates.
      {R"({"r": 8, "lora_alpha": 16, "peft_type": "LORA", "x": 1, "x": 2})", "ok:2"},
      {R"({"r": 8, "lora_alpha": 16, "peft_type": "LORA", "nested": {"r": 1, "r": 2}})", "ok:2"},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "adapter_config.json", c.json);
    auto r = load_adapter_config(d.path());
    std::string want = c.result;
    // For "ok:2.0625", substr(3) leaves "2.0625" to be parsed as the expected scale; an entry
    // without the prefix is an error text.
    if (want.starts_with("ok:")) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      EXPECT_DOUBLE_EQ(lora_scale(*r), std::stod(want.substr(3))) << c.json;
    } else {
      EXPECT_NE(load_error(c.json).find(want), std::string::npos) << c.json << " gave " << load_error(c.json);
    }
  }
  // With no file at all the message names the directory, and the reason for the failed read is
  // kept as a cause.
  TempDir empty;
  auto r = load_adapter_config(empty.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read adapter_config.json in " + empty.path().string());
  EXPECT_FALSE(r.error().causes().empty());
}

TEST(LoraConfigTest, ConfigMembersAreKept) {
  TempDir d;
  write_file(d / "adapter_config.json",
             R"({"r": 3, "lora_alpha": 5, "peft_type": "LORA", "base_model_name_or_path": "Qwen/Qwen3-0.6B"})");
  auto r = load_adapter_config(d.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->r, 3u);
  EXPECT_EQ(r->lora_alpha, 5.0);
  EXPECT_FALSE(r->use_rslora);
  EXPECT_EQ(r->base_model_name_or_path, "Qwen/Qwen3-0.6B");
}

// A key must start with "base_model.model." (17 bytes) and end with ".lora_A.weight" or
// ".lora_B.weight" (14 bytes). What lies between gets ".weight" appended. The 30-byte case passes
// both tests taken singly, because prefix and suffix share one dot, so the total length has to be
// checked as well.
TEST(LoraConfigTest, PeftKeysMapToBaseKeys) {
  using R = std::optional<std::pair<std::string, char>>;
  const std::pair<const char*, R> cases[] = {
      {"base_model.model.model.layers.0.self_attn.q_proj.lora_B.weight",
       R{{"model.layers.0.self_attn.q_proj.weight", 'B'}}},
      {"base_model.model.model.layers.0.mlp.up_proj.lora_A.weight", R{{"model.layers.0.mlp.up_proj.weight", 'A'}}},
      {"base_model.model.x.lora_A.weight", R{{"x.weight", 'A'}}},
      {"base_model.model..lora_A.weight", R{{".weight", 'A'}}},  // 31 bytes: the shortest
      {"base_model.model.lora_A.weight", std::nullopt},          // 30 bytes
      {"base_model.model.q.lora_A.default.weight", std::nullopt},
      {"base_model.model.model.embed_tokens.lora_embedding_A", std::nullopt},
      {"base_model.model.q_proj.lora_A.bias", std::nullopt},
      {"model.layers.0.self_attn.q_proj.lora_A.weight", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(peft_lora_to_base_key(key), want) << key;
}

TEST(LoraConfigTest, ResolveNeedsBothRegularFiles) {
  TempDir d;
  const std::string missing = "adapter path " + d.path().string() +
                              " missing adapter_config.json and/or adapter_model.safetensors";
  auto r = resolve_adapter_dir(d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing);
  write_file(d / "adapter_config.json", "{}");
  // A directory with the right name exists but is not a regular file, so it must be refused with
  // the same message as a missing one.
  fs::create_directory(d / "adapter_model.safetensors");
  r = resolve_adapter_dir(d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), missing);
  fs::remove(d / "adapter_model.safetensors");
  write_file(d / "real.safetensors", "x");
  // A symbolic link to a regular file is accepted, so the check has to follow links.
  fs::create_symlink(d / "real.safetensors", d / "adapter_model.safetensors");
  r = resolve_adapter_dir(d.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, d.path());
  // Returned as given: not made absolute.
  fs::path rel = fs::relative(d.path());
  EXPECT_EQ(*resolve_adapter_dir(rel), rel);
}

TEST(LoraCacheRootTest, FollowsCacheDirThenEnvironment) {
  // An explicit cache directory is used as it stands; only the roots derived from the environment
  // get "merged" appended.
  EXPECT_EQ(merged_cache_root(fs::path("/x/y")), fs::path("/x/y"));
  {
    EnvVar cache("QX_SLM_CACHE", "/tmp/qx-cache");
    EXPECT_EQ(merged_cache_root(std::nullopt), fs::path("/tmp/qx-cache/merged"));
  }
  {
    EnvVar cache("QX_SLM_CACHE", "/tmp/\xff");  // not valid Unicode: ignored
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(merged_cache_root(std::nullopt), fs::path("/home/someone/.cache/qx-slm/merged"));
  }
  {
    // With neither variable set, the root falls back to a path relative to the working directory.
    EnvVar cache("QX_SLM_CACHE", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(merged_cache_root(std::nullopt), fs::path("./.cache/qx-slm/merged"));
  }
}

TEST_F(LoraTest, MergedValuesMatchNumpyAndTheRestIsUntouched) {
  LogCapture logs;
  auto path = ensure_merged_weights(request());
  ASSERT_TRUE(path) << path.error().report();
  const std::string key = fixture_["key"];
  // The directory name must equal the digest computed by Python, which fixes both what goes into
  // the key and in which order.
  EXPECT_EQ(*path, dir_ / "cache" / key / "model.safetensors");
  EXPECT_FALSE(fs::exists(dir_ / "cache" / key / "model.safetensors.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / key / "model.safetensors.lock"));

  auto merged = SafetensorsFile::open(*path);
  ASSERT_TRUE(merged) << merged.error().message();
  // Three targets plus the embedding and the norm: the tensors of both base files end up in one
  // output file.
  EXPECT_EQ(merged->tensors().size(), 5u);
  const std::pair<const char*, DType> targets[] = {{"model.layers.0.self_attn.q_proj.weight", DType::F32},
                                                   {"model.layers.0.mlp.up_proj.weight", DType::F16},
                                                   {"model.layers.0.self_attn.v_proj.weight", DType::BF16}};
  for (const auto& [name, dtype] : targets) {
    const TensorView* t = merged->find(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->dtype, dtype) << name;
    auto got = to_f32(*t);
    ASSERT_TRUE(got);
    auto want = fixture_["expected"][name].get<std::vector<double>>();
    ASSERT_EQ(got->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // One unit in the last place of the tensor's own type.
      double ulp = dtype == DType::F32 ? 1e-6 : dtype == DType::F16 ? 1.0 / 1024 : 1.0 / 128;
      // The tolerance is absolute for values up to 1 and relative above that: a BF16 value of 2.5
      // may be off by 2.5 / 128, about 0.02.
      EXPECT_NEAR((*got)[i], want[i], ulp * std::max(1.0, std::fabs(want[i]))) << name << "[" << i << "]";
    }
  }
  // Tensors without a LoRA pair are compared byte by byte, which would reveal even a
  // lossless-looking round trip through another type.
  for (const auto& [file, name] : {std::pair{"base1.safetensors", "model.embed_tokens.weight"},
                                  std::pair{"base2.safetensors", "model.norm.weight"}}) {
    auto base = SafetensorsFile::open(dir_ / file);
    ASSERT_TRUE(base);
    const TensorView* a = base->find(name);
    const TensorView* b = merged->find(name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->dtype, b->dtype);
    EXPECT_EQ(a->shape, b->shape);
    ASSERT_EQ(a->data.size(), b->data.size());
    EXPECT_EQ(std::memcmp(a->data.data(), b->data.data(), a->data.size()), 0) << name;
  }

  // The record is compared as exact text: members in alphabetical order, two-space indent, whole
  // doubles written as 4.0 and no newline at the end.
  std::string want_record = "{\n  \"adapter_dir\": \"" + (dir_ / "adapter").string() +
                            "\",\n  \"base_model_name_or_path\": \"Qwen/Qwen3-0.6B\",\n  \"base_weight_files\": [\n    \"" +
                            (dir_ / "base1.safetensors").string() + "\",\n    \"" +
                            (dir_ / "base2.safetensors").string() +
                            "\"\n  ],\n  \"lora_alpha\": 4.0,\n  \"merged_modules\": 3,\n  \"r\": 2,\n  \"scale\": 2.0\n}";
  EXPECT_EQ(read_file(dir_ / "cache" / key / "merge.json"), want_record);

  EXPECT_EQ(logs.count("info|merging LoRA adapter into base weights adapter=" + (dir_ / "adapter").string() +
                       " scale=2 r=2 alpha=4"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("info|LoRA merge complete path=" + path->string() + " merged_modules=3"), 1) << logs.text();
  EXPECT_EQ(logs.count("warning|"), 0);
}

TEST_F(LoraTest, ASecondCallReusesTheFileWithoutLoadingIt) {
  auto first = ensure_merged_weights(request());
  ASSERT_TRUE(first) << first.error().report();
  // A merge would write merge.json again, so its absence after the second call shows that none
  // ran.
  fs::remove(first->parent_path() / "merge.json");
  // Reuse is decided by the key directory alone: not even a broken file is
  // opened or rewritten.
  write_file(*first, "not a safetensors file");
  LogCapture logs;
  auto second = ensure_merged_weights(request());
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*first), "not a safetensors file");
  EXPECT_FALSE(fs::exists(first->parent_path() / "merge.json"));
  // Comparing the whole log proves that the cache message is the only line, with no merge message
  // beside it.
  EXPECT_EQ(logs.text(), "info|using cached merged LoRA weights path=" + first->string() + "\n");
}

// The key covers the bytes of the configuration file, so each edit leads to a new directory. The
// scales follow as 8 / 2 = 4 and, with use_rslora, 8 / sqrt(2) = 5.65685. The new text also omits
// the base model name, which the record then shows as null.
TEST_F(LoraTest, EditingAlphaOrRsloraGivesANewKey) {
  auto first = ensure_merged_weights(request());
  ASSERT_TRUE(first) << first.error().report();
  write_file(dir_ / "adapter" / "adapter_config.json", R"({"r": 2, "lora_alpha": 8, "peft_type": "LORA"})");
  auto second = ensure_merged_weights(request());
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_NE(second->parent_path(), first->parent_path());
  auto record = read_file(second->parent_path() / "merge.json");
  EXPECT_NE(record.find("\"scale\": 4.0"), std::string::npos) << record;
  EXPECT_NE(record.find("\"base_model_name_or_path\": null"), std::string::npos) << record;
  write_file(dir_ / "adapter" / "adapter_config.json",
             R"({"r": 2, "lora_alpha": 8, "use_rslora": true, "peft_type": "LORA"})");
  auto third = ensure_merged_weights(request());
  ASSERT_TRUE(third);
  EXPECT_NE(third->parent_path(), second->parent_path());
  record = read_file(third->parent_path() / "merge.json");
  EXPECT_NE(record.find("\"scale\": 5.65685424949238"), std::string::npos) << record;
}

// The key is the same as with an explicit directory, since the cache location is not part of the
// hash.
TEST_F(LoraTest, CacheLiesUnderQxSlmCache) {
  EnvVar cache("QX_SLM_CACHE", (dir_ / "env-cache").c_str());
  MergeRequest req = request();
  req.cache_dir.reset();
  auto path = ensure_merged_weights(req);
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(*path, dir_ / "env-cache" / "merged" / fixture_["key"].get<std::string>() / "model.safetensors");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(LoraTest, NonLoraTensorsAreSkippedWithAWarning) {
  auto adapter = SafetensorsFile::open(dir_ / "adapter" / "adapter_model.safetensors");
  ASSERT_TRUE(adapter);
  std::vector<NamedTensor> tensors = adapter->tensors();
  // Backs a 2x4 F32 tensor: 8 elements of 4 bytes. The view only points here, so the buffer must
  // live until the bytes are copied below.
  std::vector<std::byte> extra(8 * 4);
  tensors.push_back({"base_model.model.model.embed_tokens.lora_embedding_A", TensorView{DType::F32, {2, 4}, extra}});
  // Copy the views' bytes out before the file they point into is replaced.
  std::vector<std::vector<std::byte>> keep;
  for (auto& t : tensors) {
    // Growing keep moves the inner vectors but not their heap buffers, so views set in earlier
    // rounds stay valid.
    keep.emplace_back(t.view.data.begin(), t.view.data.end());
    t.view.data = keep.back();
  }
  // Assigning an error destroys the open file object before its file is overwritten.
  adapter = std::unexpected(qx_slm::Error("closed"));
  rewrite_adapter(tensors);
  LogCapture logs;
  auto path = ensure_merged_weights(request());
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_EQ(logs.count("warning|skipping non-LoRA adapter tensor key=base_model.model.model.embed_tokens.lora_embedding_A"),
            1)
      << logs.text();
  EXPECT_NE(read_file(path->parent_path() / "merge.json").find("\"merged_modules\": 3"), std::string::npos);
}

TEST_F(LoraTest, BrokenInputsGiveTheirErrors) {
  // Sized for A as 2x5 and B as 6x2, which fit the 6x5 q_proj weight at rank 2; bad_b is 6x3, so
  // its inner dimension 3 does not meet the 2 of A.
  std::vector<std::byte> a(2 * 5 * 4), b(6 * 2 * 4), bad_b(6 * 3 * 4);
  // Each call replaces the whole adapter file, so the last one stays on disk for the requests
  // further down.
  auto merge_with = [&](std::vector<NamedTensor> tensors) {
    rewrite_adapter(tensors);
    auto r = ensure_merged_weights(request());
    return r ? std::string("ok") : r.error().report();
  };
  const std::string q = "base_model.model.model.layers.0.self_attn.q_proj";
  EXPECT_EQ(merge_with({{q + ".lora_A.weight", TensorView{DType::F32, {2, 5}, a}}}),
            "Error: incomplete LoRA pair for model.layers.0.self_attn.q_proj.weight");
  {
    LogCapture logs;
    EXPECT_EQ(merge_with({{"base_model.model.x.lora_embedding_A", TensorView{DType::F32, {2, 5}, a}},
                          {"y", TensorView{DType::F32, {6, 2}, b}}}),
              "Error: adapter contained no LoRA A/B pairs");
    // Both tensors are skipped one by one before the merge reports that no pairs are left.
    EXPECT_EQ(logs.count("warning|skipping non-LoRA adapter tensor"), 2);
  }
  EXPECT_EQ(merge_with({{"base_model.model.model.absent.lora_A.weight", TensorView{DType::F32, {2, 5}, a}},
                        {"base_model.model.model.absent.lora_B.weight", TensorView{DType::F32, {6, 2}, b}}}),
            "Error: base weight missing for LoRA target model.absent.weight");
  auto mismatch = merge_with({{q + ".lora_A.weight", TensorView{DType::F32, {2, 5}, a}},
                              {q + ".lora_B.weight", TensorView{DType::F32, {6, 3}, bad_b}}});
  EXPECT_NE(mismatch.find("shape mismatch for LoRA target model.layers.0.self_attn.q_proj.weight"), std::string::npos)
      << mismatch;
  // A merge that fails before writing leaves no cache entry behind.
  EXPECT_FALSE(fs::exists(dir_ / "cache"));

  // The adapter on disk is still the mismatched one, yet the next requests report faults in the
  // base files, so those are found before the shapes of a pair are compared.
  MergeRequest req = request();
  req.base_weight_files.clear();
  EXPECT_EQ(ensure_merged_weights(req).error().message(), "base_weight_files must not be empty");

  req = request();
  req.base_weight_files.push_back(dir_ / "absent.safetensors");
  auto r = ensure_merged_weights(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (dir_ / "absent.safetensors").string());

  req = request();
  // Listing base1 twice repeats all its tensors; the first one in the file, the embedding, is the
  // one named.
  req.base_weight_files.push_back(dir_ / "base1.safetensors");
  r = ensure_merged_weights(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate base tensor key model.embed_tokens.weight");

  // The explicit length 10 is needed because the literal contains zero bytes, at which a plain C
  // string would end. It holds an 8-byte little-endian header length of 2 and the header "{}"; the
  // two bytes "zz" after it belong to no tensor.
  write_file(dir_ / "broken.safetensors", std::string("\x02\0\0\0\0\0\0\0{}", 10) + "zz");
  req = request();
  req.base_weight_files.push_back(dir_ / "broken.safetensors");
  r = ensure_merged_weights(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load base weights " + (dir_ / "broken.safetensors").string());
  ASSERT_FALSE(r.error().causes().empty());
  EXPECT_NE(r.error().causes()[0].find("invalid safetensors header"), std::string::npos);

  // Five bytes cannot even hold the 8-byte length prefix. The base files are intact here, so the
  // error comes from the adapter.
  write_file(dir_ / "adapter" / "adapter_model.safetensors", "short");
  r = ensure_merged_weights(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load adapter_model.safetensors");
}

TEST_F(LoraTest, AStalePartialIsReplacedAndAnUnwritableCacheFails) {
  const std::string key = fixture_["key"];
  // The leftover sits in the very directory the merge will use, so the run must get past it and
  // leave no partial file behind.
  write_file(dir_ / "cache" / key / "model.safetensors.partial", "left over by a crash");
  auto path = ensure_merged_weights(request());
  ASSERT_TRUE(path) << path.error().report();
  EXPECT_FALSE(fs::exists(dir_ / "cache" / key / "model.safetensors.partial"));
  EXPECT_TRUE(SafetensorsFile::open(*path));

  write_file(dir_ / "blocker", "a file where the cache root should be");
  MergeRequest req = request();
  // A regular file cannot contain the key directory, so creating that directory fails, and the
  // message names the full path that was attempted.
  req.cache_dir = dir_ / "blocker";
  auto r = ensure_merged_weights(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mkdir " + (dir_ / "blocker" / key).string());
}
