// The hub library's pieces on their own: names, the catalog, the index
// reader, progress lines, the token and redirect rules, the cache root.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "dadid_testing/temp_dir.hpp"
#include "mock_hub.hpp"
#include "slm/core/error.hpp"
#include "slm/hub/api.hpp"
#include "slm/hub/cache.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/hub/client.hpp"
#include "slm/hub/names.hpp"
#include "slm/hub/progress.hpp"
#include "slm/hub/safetensors.hpp"

namespace fs = std::filesystem;
using namespace qx_slm::hub;
using dadid::testing::TempDir;
using dadid::testing::write_file;

// Covers the limits of each name check with accepted and refused examples.
TEST(HubNames, ModelIdsRevisionsFilesCommitsAndTags) {
  for (const char* ok : {"Qwen/Qwen3-0.6B", "nomic-ai/nomic-embed-text-v1.5", "a/b", "A_b/c.d-e"}) {
    EXPECT_TRUE(check_model_id(ok)) << ok;
  }
  // The refused ids cover a missing or extra slash, empty and dot segments, and characters outside
  // the allowed set. The last one ends in the two UTF-8 bytes of an accented letter, neither of
  // which is an ASCII letter.
  for (const char* bad : {"", "Qwen", "/x", "x/", "a/b/c", "../x", "a/..", "./x", "a/b c", "a/b%2f", "a\\b/c", "a/\xc3\xa9"}) {
    EXPECT_FALSE(check_model_id(bad)) << bad;
  }
  for (const char* ok : {"main", "refs/pr/1", "v1.0", "c1899de289a04d12100db370d81485cdf75e47ca"}) {
    EXPECT_TRUE(check_revision(ok)) << ok;
  }
  for (const char* bad : {"", "/main", "a//b", "..", "a/../b", "a/", "x\\y"}) EXPECT_FALSE(check_revision(bad)) << bad;
  // The length is given explicitly; built from the bare literal, the view would end at the NUL and
  // hold just the valid name "a".
  EXPECT_FALSE(check_revision(std::string_view("a\0b", 3)));
  for (const char* ok : {"config.json", "onnx/model.onnx", "1_Pooling/config.json"}) EXPECT_TRUE(check_repo_file(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", ".", "a\\..\\b"}) {
    EXPECT_FALSE(check_repo_file(bad)) << bad;
  }
  EXPECT_TRUE(is_commit("c1899de289a04d12100db370d81485cdf75e47ca"));
  EXPECT_FALSE(is_commit("C1899DE289A04D12100DB370D81485CDF75E47CA"));
  // One digit short: 39 instead of 40.
  EXPECT_FALSE(is_commit("c1899de289a04d12100db370d81485cdf75e47c"));
  EXPECT_TRUE(is_etag(std::string(40, 'a')));
  EXPECT_TRUE(is_etag(std::string(64, '0')));
  // A length between the two allowed ones is refused; the next case has the right length but ends
  // in a character that is not hex.
  EXPECT_FALSE(is_etag(std::string(50, 'a')));
  EXPECT_FALSE(is_etag(std::string(63, 'a') + "g"));
  EXPECT_EQ(repo_folder_name("Qwen/Qwen3-0.6B"), "models--Qwen--Qwen3-0.6B");
}

// Fixes the catalog's size and order and requires a full commit id for each model, so a branch
// name there fails the test.
TEST(HubCatalog, TwoPinnedModelsInOrder) {
  ASSERT_EQ(DEFAULT_MODELS.size(), 2u);
  EXPECT_EQ(DEFAULT_MODELS[0].id, "Qwen/Qwen3-0.6B");
  EXPECT_EQ(DEFAULT_MODELS[1].id, "nomic-ai/nomic-embed-text-v1.5");
  for (const auto& m : DEFAULT_MODELS) EXPECT_TRUE(is_commit(m.revision)) << m.id;
  ModelRef r = ModelRef::from(DEFAULT_MODELS[0]);
  EXPECT_EQ(r.model_id, "Qwen/Qwen3-0.6B");
  EXPECT_EQ(r.revision, "c1899de289a04d12100db370d81485cdf75e47ca");
  // Changing the reference must leave the catalog entry as it was, which shows that the reference
  // holds its own copy of the id.
  r.model_id += "x";
  EXPECT_EQ(DEFAULT_MODELS[0].id, "Qwen/Qwen3-0.6B");
}

TEST(HubIndex, ShardNamesAndItsErrors) {
  TempDir dir;
  const fs::path index = dir / "model.safetensors.index.json";
  // Two tensors share s1.safetensors and "d" has a number as its value, so four entries yield two
  // names.
  write_file(index, R"({"metadata":{},"weight_map":{"a":"s1.safetensors","b":"s1.safetensors","c":"s2.safetensors","d":7}})");
  auto names = safetensors::filenames_from_index(index);
  ASSERT_TRUE(names) << names.error().report();
  std::vector<std::string> sorted = *names;
  // Sorted first because the function's contract promises no order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"s1.safetensors", "s2.safetensors"}));

  struct Case {
    std::string text;
    std::string message_start;
  };
  const std::string quoted = "\"" + index.string() + "\"";
  // Each text breaks one rule, and the message must begin with the matching words. In the last
  // case the JSON escape stands for a single backslash, and so does the C++ escape in the expected
  // message.
  const std::vector<Case> cases = {
      {R"({"metadata":{}})", "no weight map in " + quoted},
      {R"({"weight_map":[1]})", "weight map in " + quoted + " is not a map"},
      {R"({"weight_map":{}} x)", "invalid JSON in " + quoted},
      {R"({"weight_map":{"a":"../up.safetensors"}})", "shard `../up.safetensors` in " + quoted},
      {R"({"weight_map":{"a":"/abs"}})", "shard `/abs` in "},
      {R"({"weight_map":{"a":"x\\y"}})", "shard `x\\y` in "},
  };
  for (const auto& c : cases) {
    write_file(index, c.text);
    auto r = safetensors::filenames_from_index(index);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, since the reason that follows comes from the name check.
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
  auto absent = safetensors::filenames_from_index(dir / "none.json");
  EXPECT_FALSE(absent);
  // Too big to parse: refused from its size alone.
  {
    // Seeking to the limit and writing one byte makes a file of 16777217 bytes, the smallest size
    // that is refused. The inner scope closes the stream, so the full size is on disk before the
    // index is read.
    std::ofstream big(index, std::ios::binary | std::ios::trunc);
    big.seekp(static_cast<std::streamoff>(safetensors::kMaxIndexBytes));
    big.put('}');
  }
  auto big = safetensors::filenames_from_index(index);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("is larger than 16777216 bytes"), std::string::npos);
}

// Compares whole lines, so member order, escaping and the final newline are all fixed for programs
// that read them. The largest 64-bit value must come out with all its digits, not rounded as a
// floating-point number would be.
TEST(HubProgress, JsonAndHumanLines) {
  EXPECT_EQ(event_json_line(event::ModelStart{"a\"b\\c", "r"}),
            "{\"event\":\"model_start\",\"model_id\":\"a\\\"b\\\\c\",\"revision\":\"r\"}\n");
  EXPECT_EQ(event_json_line(event::FileStart{"m", "f", 12}),
            "{\"event\":\"file_start\",\"model_id\":\"m\",\"file\":\"f\",\"bytes_total\":12}\n");
  EXPECT_EQ(event_json_line(event::FileProgress{"m", "f", 18446744073709551615ull}),
            "{\"event\":\"file_progress\",\"model_id\":\"m\",\"file\":\"f\",\"bytes\":18446744073709551615}\n");
  EXPECT_EQ(event_json_line(event::FileCached{"m", "f", "/p"}),
            "{\"event\":\"file_cached\",\"model_id\":\"m\",\"file\":\"f\",\"path\":\"/p\"}\n");
  EXPECT_EQ(event_json_line(event::BundleStart{2}), "{\"event\":\"bundle_start\",\"models\":2}\n");
  EXPECT_EQ(event_json_line(event::BundleDone{}), "{\"event\":\"bundle_done\"}\n");
  EXPECT_EQ(event_human_line(event::FileStart{"m", "f", 1}), "");
  EXPECT_EQ(event_human_line(event::FileProgress{"m", "f", 1}), "");
  EXPECT_EQ(event_human_line(event::FileDone{"m", "f", "/p"}), "  \u2713 f\n");
  EXPECT_EQ(event_human_line(event::BundleStart{2}), "Pulling 2 model(s)\u2026\n");
}

// Each row gives an endpoint, a request URL and whether the token may go along. Scheme, host and
// port must all match, with host case ignored and 443 taken as the https default. A subdomain is
// another host, and "localhost" does not match 127.0.0.1.
TEST(HubRules, TheTokenStaysWithTheEndpointsOrigin) {
  struct Case {
    const char* endpoint;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://huggingface.co", "https://huggingface.co/a/b/resolve/main/x", true},
      {"https://huggingface.co", "https://HuggingFace.co:443/x", true},
      {"https://huggingface.co", "https://cdn-lfs.huggingface.co/x", false},
      {"https://huggingface.co", "http://huggingface.co/x", false},
      {"https://huggingface.co", "https://huggingface.co:8443/x", false},
      {"http://hub.example", "http://hub.example/x", false},  // plain http off loopback
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/x", true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9001/x", false},
      {"http://localhost:9000", "http://127.0.0.1:9000/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_allowed(c.endpoint, c.url), c.allowed) << c.endpoint << " " << c.url;

  // A redirect may lead to another host. From https it may drop to plain http only towards
  // loopback here, and schemes other than http and https are refused.
  EXPECT_TRUE(check_redirect("https://huggingface.co/x", "https://cdn.example/y"));
  EXPECT_TRUE(check_redirect("http://127.0.0.1:1/x", "http://cdn.example/y"));
  EXPECT_TRUE(check_redirect("https://hub.example/x", "http://127.0.0.1:5/y"));
  EXPECT_FALSE(check_redirect("https://hub.example/x", "http://cdn.example/y"));
  EXPECT_FALSE(check_redirect("https://hub.example/x", "file:///etc/passwd"));
  EXPECT_FALSE(check_redirect("https://hub.example/x", "ftp://cdn.example/y"));
}

// The server answers every request with a redirect to a target one "x" longer, so no URL repeats
// and only the hop limit can end the chain.
TEST(HubRules, RedirectsStopAfterFive) {
  int hops = 0;
  dadid::testing::MockHttpServer loop([&](const dadid::testing::RecordedRequest& r) {
    ++hops;
    dadid::testing::MockResponse out;
    out.status = 307;
    out.headers = {{"Location", r.target + "x"}};
    return out;
  });
  TempDir dir;
  HubApi api(HubCache(dir / "hub"), loop.base_url(), std::nullopt);
  auto meta = api.metadata(ModelRef{"a/b", "main"}, "config.json");
  ASSERT_FALSE(meta);
  EXPECT_NE(meta.error().message().find("too many redirects"), std::string::npos) << meta.error().report();
  // The first request plus five followed redirects; the sixth answer is the one that gives the
  // error.
  EXPECT_EQ(hops, 6);
}

// Changes the process environment, which other tests in this program share, and restores it at the
// end. The checks are EXPECT, not ASSERT, so a failed one does not return before the restore.
TEST(HubCacheRoot, FromHfHomeWithOrWithoutItsSlashElseHome) {
  const char* old_hf = std::getenv("HF_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the pointers that getenv
  // returned.
  const std::string saved_hf = old_hf ? old_hf : "";
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HF_HOME", "/tmp/hf", 1);
  EXPECT_EQ(cache_root_from_env()->string(), "/tmp/hf/hub");
  ::setenv("HF_HOME", "/tmp/hf/", 1);
  EXPECT_EQ(cache_root_from_env()->string(), "/tmp/hf/hub");
  ::unsetenv("HF_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(cache_root_from_env()->string(), "/home/u/.cache/huggingface/hub");

  TempDir home;
  ::setenv("HF_HOME", home.path().c_str(), 1);
  // The new directory has no token file yet, which counts as having no token.
  EXPECT_FALSE(hub_token_from_env());
  // Blank space and newlines around the token are removed; a file holding nothing else gives no
  // token, as the next case shows.
  write_file(home / "token", "\n  hf_abc \n");
  EXPECT_EQ(hub_token_from_env().value_or(""), "hf_abc");
  write_file(home / "token", " \n");
  EXPECT_FALSE(hub_token_from_env());

  // The old pointers are only compared with null here: they tell a variable that was unset from
  // one that was empty, which the saved strings cannot.
  if (old_hf) ::setenv("HF_HOME", saved_hf.c_str(), 1); else ::unsetenv("HF_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

// A single cause is printed without a number; from two on they are counted from 0.
TEST(QxSlmError, ReportNumbersTwoOrMoreCauses) {
  EXPECT_EQ(qx_slm::Error("top").report(), "Error: top");
  EXPECT_EQ(qx_slm::Error("top").caused_by("one").report(), "Error: top\n\nCaused by:\n    one");
  qx_slm::Error many("top");
  // Eleven causes reach the two-digit number 10, which shows that the numbers are right-aligned: "
  // 9:" and "   10:" have the same width.
  for (int i = 0; i < 11; ++i) many.caused_by("c" + std::to_string(i));
  const std::string r = many.report();
  EXPECT_TRUE(r.starts_with("Error: top\n\nCaused by:\n    0: c0\n    1: c1\n")) << r;
  EXPECT_TRUE(r.ends_with("\n    9: c9\n   10: c10")) << r;
}

// Loads an index and two shards from the mock hub, then loads them again and expects no further
// request.
TEST(HubLoad, IndexAndShardsByBranchNameThenFromTheCache) {
  qx_slm::hub::testing::MockHub hub;
  qx_slm::hub::testing::MockRepo repo{"0123456789abcdef0123456789abcdef01234567", {}};
  // The index is served by the hub itself, while the shards, marked true, are redirected to the
  // CDN, so one load covers both routes.
  repo.files["model.safetensors.index.json"] = {R"({"weight_map":{"a":"s-1.safetensors","b":"s-2.safetensors"}})", false};
  repo.files["s-1.safetensors"] = {qx_slm::hub::testing::generated(1000, 1), true};
  repo.files["s-2.safetensors"] = {qx_slm::hub::testing::generated(10, 2), true};
  hub.add("o/m", repo);
  TempDir dir;
  HubApi api(HubCache(dir / "hub"), hub.endpoint(), std::nullopt);
  RepoHandle handle{&api, "o/m", "main", false};
  auto paths = safetensors::load_safetensors(handle, "model.safetensors.index.json");
  ASSERT_TRUE(paths) << paths.error().report();
  ASSERT_EQ(paths->size(), 2u);
  // Relies on the shard names coming back sorted, s-1 before s-2.
  EXPECT_EQ(dadid::testing::read_file((*paths)[0]), repo.files["s-1.safetensors"].content);
  EXPECT_EQ(dadid::testing::read_file((*paths)[1]), repo.files["s-2.safetensors"].content);
  // The branch's ref names the commit the hub answered with.
  EXPECT_EQ(dadid::testing::read_file(dir / "hub" / "models--o--m" / "refs" / "main"), repo.commit);
  // The list covers hub and CDN requests alike, so an unchanged count means the second load
  // reached neither server.
  const auto requests = hub.seen().size();
  auto again = safetensors::load_safetensors(handle, "model.safetensors.index.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *paths);
  EXPECT_EQ(hub.seen().size(), requests);
}
