// `qx-slm models status` and `qx-slm models pull` through the built binary,
// on a temporary HF_HOME against the loopback mock hub.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "mock_hub.hpp"

namespace fs = std::filesystem;
using dadid::testing::bin_path;
using dadid::testing::read_file;
using dadid::testing::RunResult;
using dadid::testing::TempDir;
using dadid::testing::write_file;
using qx_slm::hub::testing::generated;
using qx_slm::hub::testing::MockHub;
using qx_slm::hub::testing::MockRepo;
using qx_slm::hub::testing::RepoFile;

namespace {

// No test passes a model id or revision to the binary, so these constants have to match what it
// pulls by default; a mismatch shows up as a wrong event stream.
const std::string kQwen = "Qwen/Qwen3-0.6B";
const std::string kQwenRev = "c1899de289a04d12100db370d81485cdf75e47ca";
const std::string kNomic = "nomic-ai/nomic-embed-text-v1.5";
const std::string kNomicRev = "e9b6763023c676ca8431644204f50c2b100d9aab";
const std::string kShard1 = "model-00001-of-00002.safetensors";
const std::string kShard2 = "model-00002-of-00002.safetensors";

// Qwen with one weight file, nomic with an index naming two shards for
// several tensors.
MockRepo qwen_repo(std::size_t weights = 5000) {
  MockRepo r{kQwenRev, {}};
  r.files["config.json"] = {R"({"model_type":"qwen3"})", false};
  r.files["tokenizer.json"] = {R"({"model":{"type":"BPE"}})", false};
  // The content has to depend on the arguments alone: tests build the repo a second time to learn
  // the expected bytes and etag. The flag is true for the weight files, the ones the token test
  // expects to come from the CDN.
  r.files["model.safetensors"] = {generated(weights, 1), true};
  return r;
}

MockRepo nomic_repo() {
  MockRepo r{kNomicRev, {}};
  r.files["config.json"] = {R"({"model_type":"nomic_bert"})", false};
  r.files["tokenizer.json"] = {R"({"model":{"type":"WordPiece"}})", false};
  // Each shard is named by two tensors, yet the expected streams list it once, so the pull has to
  // drop duplicates. The entry "n":3 is not a file name and must be passed over without an error.
  r.files["model.safetensors.index.json"] = {
      R"({"metadata":{"total_size":7},"weight_map":{"a.weight":")" + kShard1 + R"(","b.weight":")" + kShard1 +
          R"(","c.weight":")" + kShard2 + R"(","d.weight":")" + kShard2 + R"(","n":3}})",
      false};
  r.files[kShard1] = {generated(3000, 2), true};
  r.files[kShard2] = {generated(100, 3), true};
  return r;
}

// A port nothing listens on.
std::uint16_t closed_port() { return dadid::testing::closed_loopback_port(); }

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Error reports share stderr with the events, so lines that do not open with a brace are
    // skipped. A line that does but is not valid JSON makes parse throw, which fails the test.
    if (!line.empty() && line.front() == '{') out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty cache and a hub
// serving both repositories. Tests that need other content add a repository again under the same
// id and rely on it replacing the first.
class ModelsPull : public ::testing::Test {
 protected:
  ModelsPull() {
    hub.add(kQwen, qwen_repo());
    hub.add(kNomic, nomic_repo());
  }

  std::map<std::string, std::string> env(const std::string& endpoint) const {
    return {{"HF_HOME", home.path().string()}, {"HF_ENDPOINT", endpoint}, {"HOME", home.path().string()}};
  }
  RunResult run(const std::vector<std::string>& args) const {
    return dadid::testing::run_program(bin_path("qx-slm"), args, env(hub.endpoint()));
  }

  fs::path root() const { return home.path() / "hub"; }
  std::string snapshot(const std::string& model, const std::string& rev, const std::string& file) const {
    std::string folder = "models--" + model;
    // Turns Qwen/Qwen3-0.6B into models--Qwen--Qwen3-0.6B. Only the first slash is replaced, and
    // the id must have one: otherwise find gives npos and replace throws std::out_of_range.
    folder.replace(folder.find('/'), 1, "--");
    return (root() / folder / "snapshots" / rev / file).string();
  }

  // The JSON lines of one file downloaded in one piece.
  std::string fresh_file(const std::string& model, const std::string& rev, const std::string& file,
                         std::size_t size) const {
    // The start event is expected twice, and the resume test counts two as well. Progress values
    // are increments, not running totals: a 3000-byte shard gives 0 for what was already on disk
    // and then 3000. This fits sizes that go through in one piece; the resume test covers larger
    // files.
    const std::string start = R"({"event":"file_start","model_id":")" + model + R"(","file":")" + file +
                              R"(","bytes_total":)" + std::to_string(size) + "}\n";
    std::string out = start + start;
    out += R"({"event":"file_progress","model_id":")" + model + R"(","file":")" + file + R"(","bytes":0})" "\n";
    if (size > 0) {
      out += R"({"event":"file_progress","model_id":")" + model + R"(","file":")" + file + R"(","bytes":)" +
             std::to_string(size) + "}\n";
    }
    out += R"({"event":"file_done","model_id":")" + model + R"(","file":")" + file + R"(","path":")" +
           snapshot(model, rev, file) + "\"}\n";
    return out;
  }
  std::string cached_file(const std::string& model, const std::string& rev, const std::string& file) const {
    return R"({"event":"file_cached","model_id":")" + model + R"(","file":")" + file + R"(","path":")" +
           snapshot(model, rev, file) + "\"}\n";
  }
  // The sharded repository lists its shards but not model.safetensors.index.json, although a fresh
  // pull reports that file; an index already in the cache gets no event.
  std::string all_cached_stream() const {
    return std::string(R"({"event":"bundle_start","models":2})") + "\n" +
           R"({"event":"model_start","model_id":")" + kQwen + R"(","revision":")" + kQwenRev + "\"}\n" +
           cached_file(kQwen, kQwenRev, "config.json") + cached_file(kQwen, kQwenRev, "tokenizer.json") +
           cached_file(kQwen, kQwenRev, "model.safetensors") +
           R"({"event":"model_done","model_id":")" + kQwen + "\"}\n" +
           R"({"event":"model_start","model_id":")" + kNomic + R"(","revision":")" + kNomicRev + "\"}\n" +
           cached_file(kNomic, kNomicRev, "config.json") + cached_file(kNomic, kNomicRev, "tokenizer.json") +
           cached_file(kNomic, kNomicRev, kShard1) + cached_file(kNomic, kNomicRev, kShard2) +
           R"({"event":"model_done","model_id":")" + kNomic + "\"}\n" + R"({"event":"bundle_done"})" "\n";
  }

  TempDir home;
  MockHub hub;
};

TEST_F(ModelsPull, FreshPullThenEverythingCachedWithASilentIndexProbe) {
  auto first = run({"models", "pull", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  const auto q = qwen_repo();
  const auto n = nomic_repo();
  // The whole stderr text is compared, so the order of models, of files and of keys within an
  // event matters. Stdout stays empty during a pull.
  const std::string expected =
      std::string(R"({"event":"bundle_start","models":2})") + "\n" + R"({"event":"model_start","model_id":")" +
      kQwen + R"(","revision":")" + kQwenRev + "\"}\n" +
      fresh_file(kQwen, kQwenRev, "config.json", q.files.at("config.json").content.size()) +
      fresh_file(kQwen, kQwenRev, "tokenizer.json", q.files.at("tokenizer.json").content.size()) +
      fresh_file(kQwen, kQwenRev, "model.safetensors", 5000) + R"({"event":"model_done","model_id":")" + kQwen +
      "\"}\n" + R"({"event":"model_start","model_id":")" + kNomic + R"(","revision":")" + kNomicRev + "\"}\n" +
      fresh_file(kNomic, kNomicRev, "config.json", n.files.at("config.json").content.size()) +
      fresh_file(kNomic, kNomicRev, "tokenizer.json", n.files.at("tokenizer.json").content.size()) +
      fresh_file(kNomic, kNomicRev, "model.safetensors.index.json",
                 n.files.at("model.safetensors.index.json").content.size()) +
      fresh_file(kNomic, kNomicRev, kShard1, 3000) + fresh_file(kNomic, kNomicRev, kShard2, 100) +
      R"({"event":"model_done","model_id":")" + kNomic + "\"}\n" + R"({"event":"bundle_done"})" "\n";
  EXPECT_EQ(first.err, expected);

  // The cache holds the hub's layout: relative links into blobs, and refs.
  const fs::path link = snapshot(kQwen, kQwenRev, "model.safetensors");
  // The link sits in the revision's folder under snapshots, so two steps up reach the repository
  // folder, with blobs below it. Being relative, it still resolves when the whole cache is moved.
  EXPECT_EQ(fs::read_symlink(link).string(), "../../blobs/" + q.files.at("model.safetensors").etag());
  EXPECT_EQ(read_file(link), q.files.at("model.safetensors").content);
  EXPECT_EQ(read_file(root() / "models--Qwen--Qwen3-0.6B" / "refs" / kQwenRev), kQwenRev);
  // No part file and no download lock is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
    EXPECT_FALSE(entry.path().string().ends_with(".lock")) << entry.path();
  }

  hub.clear_seen();
  auto second = run({"models", "pull", "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, all_cached_stream());
  // Only the index probe of the single-file repository went out.
  const auto seen = hub.seen();
  // Qwen's cache holds no index that could settle whether the model is sharded, so the pull asks
  // the hub; nomic's index is cached and needs no question. The hub has no such file for Qwen, and
  // that answer leaves no trace in the events.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/Qwen/Qwen3-0.6B/resolve/" + kQwenRev + "/model.safetensors.index.json");

  auto status = run({"models", "status", "--json"});
  ASSERT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, R"({"cache_dir":")" + root().string() +
                            R"(","models":[{"id":"Qwen/Qwen3-0.6B","label":"qwen3-0.6b","missing":[],"ready":true,"revision":")" +
                            kQwenRev +
                            R"("},{"id":"nomic-ai/nomic-embed-text-v1.5","label":"nomic-embed-text-v1.5","missing":[],"ready":true,"revision":")" +
                            kNomicRev + "\"}]}\n");
  EXPECT_EQ(status.err, "");
}

// Missing models are an ordinary answer here: status exits with 0 in both forms. With no index on
// disk it cannot know about shards, so nomic too is listed as lacking plain model.safetensors.
TEST_F(ModelsPull, StatusOnAnEmptyCache) {
  auto human = run({"models", "status"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "cache: " + root().string() +
                           "\n\n"
                           "\u2717 qwen3-0.6b (Qwen/Qwen3-0.6B) \u2014 missing:\n"
                           "    - config.json\n    - tokenizer.json\n    - model.safetensors\n"
                           "\u2717 nomic-embed-text-v1.5 (nomic-ai/nomic-embed-text-v1.5) \u2014 missing:\n"
                           "    - config.json\n    - tokenizer.json\n    - model.safetensors\n");
  EXPECT_EQ(human.err, "");
  auto json = run({"models", "status", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, R"({"cache_dir":")" + root().string() +
                          R"(","models":[{"id":"Qwen/Qwen3-0.6B","label":"qwen3-0.6b","missing":["config.json","tokenizer.json","model.safetensors"],"ready":false,"revision":")" +
                          kQwenRev +
                          R"("},{"id":"nomic-ai/nomic-embed-text-v1.5","label":"nomic-embed-text-v1.5","missing":["config.json","tokenizer.json","model.safetensors"],"ready":false,"revision":")" +
                          kNomicRev + "\"}]}\n");
  EXPECT_TRUE(hub.seen().empty());
}

TEST_F(ModelsPull, HumanFormOnATerminal) {
  auto run_tty = [&](const std::vector<std::string>& args) {
    return dadid::testing::run_program_with_tty_stderr(bin_path("qx-slm"), args, env(hub.endpoint()));
  };
  const std::string expected =
      "Pulling 2 model(s)\u2026\n"
      "\u2192 Qwen/Qwen3-0.6B\n  \u2713 config.json\n  \u2713 tokenizer.json\n  \u2713 model.safetensors\n"
      "\u2713 Qwen/Qwen3-0.6B\n"
      "\u2192 nomic-ai/nomic-embed-text-v1.5\n  \u2713 config.json\n  \u2713 tokenizer.json\n"
      "  \u2713 model.safetensors.index.json\n  \u2713 " + kShard1 + "\n  \u2713 " + kShard2 + "\n"
      "\u2713 nomic-ai/nomic-embed-text-v1.5\nAll models ready.\n";
  auto fresh = run_tty({"models", "pull"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  // The bar redraws its line in place and clears it when the file is done.
  EXPECT_NE(fresh.err.find("\r\x1b[K  model.safetensors ["), std::string::npos) << fresh.err;
  EXPECT_NE(fresh.err.find("100% "), std::string::npos);
  // Strips each clear-line sequence together with the bar drawn after it, if there is one, and
  // leaves the lasting lines. Before a line such as "  ✓ config.json" just the sequence goes:
  // after the tick and a space the pattern wants an opening bracket and finds a "c", so the
  // optional group does not match.
  EXPECT_EQ(std::regex_replace(fresh.err, std::regex("\r\x1b\\[K(  \\S+ \\[[#-]+\\] [^\r\n]*)?"), ""), expected);

  auto cached = run_tty({"models", "pull"});
  ASSERT_EQ(cached.exit_code, 0);
  EXPECT_EQ(cached.err,
            "Pulling 2 model(s)\u2026\n"
            "\u2192 Qwen/Qwen3-0.6B\n  \u2713 config.json (cached)\n  \u2713 tokenizer.json (cached)\n"
            "  \u2713 model.safetensors (cached)\n\u2713 Qwen/Qwen3-0.6B\n"
            "\u2192 nomic-ai/nomic-embed-text-v1.5\n  \u2713 config.json (cached)\n  \u2713 tokenizer.json (cached)\n"
            "  \u2713 " + kShard1 + " (cached)\n  \u2713 " + kShard2 + " (cached)\n"
            "\u2713 nomic-ai/nomic-embed-text-v1.5\nAll models ready.\n");

  auto status = run_tty({"models", "status"});
  EXPECT_EQ(status.out, "cache: " + root().string() +
                            "\n\n\u2713 qwen3-0.6b (Qwen/Qwen3-0.6B) \u2014 ready\n"
                            "\u2713 nomic-embed-text-v1.5 (nomic-ai/nomic-embed-text-v1.5) \u2014 ready\n");
  // Without a terminal, no flags means JSON events; --json wins over --quiet;
  // --quiet alone prints nothing.
  auto plain = run({"models", "pull"});
  EXPECT_EQ(plain.err, all_cached_stream());
  auto both = run({"models", "pull", "--quiet", "--json"});
  EXPECT_EQ(both.err, all_cached_stream());
  auto quiet = run_tty({"models", "pull", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

TEST_F(ModelsPull, ResumesAfterACutAndRestartsWhenARangeIsAnsweredWhole) {
  // The weights grow to 716800 bytes so that they exceed the 256 KiB piece size checked below. The
  // fixture's 5000 bytes would go through in one piece.
  hub.add(kQwen, qwen_repo(700 * 1024));
  const std::string weights = qwen_repo(700 * 1024).files.at("model.safetensors").content;
  const std::string etag = qwen_repo(700 * 1024).files.at("model.safetensors").etag();
  // An unfinished download lives beside the finished blobs under the etag plus .part; that fixed
  // name lets the next run find it.
  const fs::path part = root() / "models--Qwen--Qwen3-0.6B" / "blobs" / (etag + ".part");

  // Sum of the progress bytes after the last file_start of a file.
  auto progress_of = [](const std::vector<nlohmann::json>& events, const std::string& file) {
    std::vector<std::uint64_t> pieces;
    int starts = 0;
    for (const auto& e : events) {
      if (e.value("file", "") != file) continue;
      if (e["event"] == "file_start") {
        ++starts;
        pieces.clear();
      }
      if (e["event"] == "file_progress") pieces.push_back(e["bytes"].get<std::uint64_t>());
    }
    return std::pair{starts, pieces};
  };

  // The transfer ends after 307200 of the 716800 bytes. The cut is aimed at the path of the
  // weights blob, so config.json and tokenizer.json are not affected.
  hub.cut_next("/blobs/" + etag, 300 * 1024);
  auto cut = run({"models", "pull", "--json"});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_NE(cut.err.find("Error: failed to download model.safetensors for Qwen/Qwen3-0.6B\n"), std::string::npos)
      << cut.err;
  for (const auto& e : json_lines(cut.err)) {
    EXPECT_NE(e["event"], "model_done");
    EXPECT_NE(e["event"], "bundle_done");
  }
  ASSERT_TRUE(fs::exists(part));
  EXPECT_EQ(fs::file_size(part), 300u * 1024);
  // The snapshot link may appear only once the blob is complete; if it came earlier, the next pull
  // could take the partial file for a cached one.
  EXPECT_FALSE(fs::exists(snapshot(kQwen, kQwenRev, "model.safetensors")));

  hub.clear_seen();
  auto resumed = run({"models", "pull", "--json"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  auto [starts, pieces] = progress_of(json_lines(resumed.err), "model.safetensors");
  EXPECT_EQ(starts, 2);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), 300u * 1024);  // what the part already held
  std::uint64_t sum = 0;
  // The first value is the 300 KiB already on disk. The remaining 409600 bytes could come as
  // 262144 and 147456, where just the last falls under 256 KiB.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    sum += pieces[i];
    // Written in pieces of at least 256 KiB; only the last may be smaller.
    if (i > 0 && i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i], 256u * 1024);
    }
  }
  EXPECT_EQ(sum, weights.size());
  bool ranged = false;
  // 300 * 1024 is 307200, the offset of the first byte still needed, and the range is open-ended.
  // The results are or-ed because the list holds requests for other files too.
  for (const auto& s : hub.seen()) ranged |= s.server == "cdn" && s.range == "bytes=307200-";
  EXPECT_TRUE(ranged);
  EXPECT_EQ(read_file(snapshot(kQwen, kQwenRev, "model.safetensors")), weights);
  EXPECT_FALSE(fs::exists(part));

  // Again with a fresh cache: cut, then a CDN that ignores Range.
  fs::remove_all(root());
  hub.cut_next("/blobs/" + etag, 100 * 1024);
  EXPECT_EQ(run({"models", "pull", "--json"}).exit_code, 1);
  ASSERT_EQ(fs::file_size(part), 100u * 1024);
  // The answer now starts at byte 0 although 102400 bytes are already on disk. Appending it to the
  // part would give 819200 bytes instead of 716800, so the old bytes must be thrown away, which
  // the sum and content checks below confirm.
  hub.ignore_range(true);
  auto restarted = run({"models", "pull", "--json"});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  auto [starts2, pieces2] = progress_of(json_lines(restarted.err), "model.safetensors");
  EXPECT_EQ(starts2, 2);
  ASSERT_FALSE(pieces2.empty());
  EXPECT_EQ(pieces2.front(), 0u);  // the part starts over
  sum = 0;
  for (auto p : pieces2) sum += p;
  EXPECT_EQ(sum, weights.size());
  EXPECT_EQ(read_file(snapshot(kQwen, kQwenRev, "model.safetensors")), weights);
}

TEST_F(ModelsPull, TheTokenGoesToTheHubButNotToTheCdn) {
  // The token file lies directly in HF_HOME. The spaces and the newline around the token must be
  // trimmed, since the header is compared exactly below.
  write_file(home.path() / "token", "  hf_secret_token_123\n");
  auto r = run({"models", "pull", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int hub_requests = 0, cdn_requests = 0;
  for (const auto& s : hub.seen()) {
    if (s.server == "hub") {
      ++hub_requests;
      EXPECT_EQ(s.authorization, "Bearer hf_secret_token_123") << s.target;
    } else {
      ++cdn_requests;
      EXPECT_EQ(s.authorization, "") << s.target;
    }
  }
  EXPECT_GT(hub_requests, 0);
  EXPECT_EQ(cdn_requests, 3);  // the Qwen weights and two nomic shards
  EXPECT_EQ(r.err.find("hf_secret"), std::string::npos);
}

TEST_F(ModelsPull, AFailedBundleStopsAndReportsTheCauses) {
  const std::uint16_t port = closed_port();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  auto r = dadid::testing::run_program(bin_path("qx-slm"), {"models", "pull", "--json"}, env(endpoint));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = std::string(R"({"event":"bundle_start","models":2})") + "\n" +
                           R"({"event":"model_start","model_id":")" + kQwen + R"(","revision":")" + kQwenRev +
                           "\"}\n" + "Error: failed to download config.json for Qwen/Qwen3-0.6B\n\nCaused by:\n" +
                           "    0: request to " + endpoint + "/Qwen/Qwen3-0.6B/resolve/" + kQwenRev +
                           "/config.json failed\n    1: ";
  // Just the opening is compared, since the wording after "1: " describes the failed connection
  // and may vary by system. Several causes are numbered from 0; a single cause, as in the refusal
  // cases further down, stands without a number.
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(r.err.find("model_done"), std::string::npos);

  // The hub missing a file: the report names the hub's answer and its message.
  MockRepo broken = qwen_repo();
  broken.files.erase("tokenizer.json");
  hub.add(kQwen, broken);
  auto missing = run({"models", "pull", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: failed to download tokenizer.json for Qwen/Qwen3-0.6B\n\nCaused by:\n"
                             "    0: hub answered 404 Not Found for " +
                             hub.endpoint() + "/Qwen/Qwen3-0.6B/resolve/" + kQwenRev +
                             "/tokenizer.json\n    1: Entry not found\n"),
            std::string::npos)
      << missing.err;
  // The models are pulled in sequence and the first failure ends the run, so the second id must
  // not show up at all.
  EXPECT_EQ(missing.err.find(kNomic), std::string::npos);
  EXPECT_EQ(missing.err.find("bundle_done"), std::string::npos);
}

TEST_F(ModelsPull, HandBuiltCachePullsWithTheEndpointClosed) {
  // The layout another tool would have left: blobs, relative links, refs.
  auto put = [&](const std::string& model, const std::string& rev, const std::string& file, const std::string& body) {
    std::string folder = "models--" + model;
    folder.replace(folder.find('/'), 1, "--");
    const fs::path repo = root() / folder;
    const std::string blob = qx_slm::hub::testing::sha256_hex(body);
    write_file(repo / "blobs" / blob, body);
    fs::create_directories(repo / "snapshots" / rev);
    // A symlink target is stored as text and resolved from the link's own folder, so the relative
    // path is right whatever the working directory is.
    fs::create_symlink("../../blobs/" + blob, repo / "snapshots" / rev / file);
    write_file(repo / "refs" / rev, rev + "\n");
  };
  for (const auto& [name, f] : qwen_repo().files) put(kQwen, kQwenRev, name, f.content);
  for (const auto& [name, f] : nomic_repo().files) put(kNomic, kNomicRev, name, f.content);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  auto r = dadid::testing::run_program(bin_path("qx-slm"), {"models", "pull", "--json"}, env(endpoint));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Qwen has no cached index, and nothing answers a probe at this endpoint, so this also pins down
  // that a failed probe is ignored when the weights are there.
  EXPECT_EQ(r.err, all_cached_stream());
  auto status = dadid::testing::run_program(bin_path("qx-slm"), {"models", "status"}, env(endpoint));
  EXPECT_NE(status.out.find("\u2713 qwen3-0.6b (Qwen/Qwen3-0.6B) \u2014 ready\n"), std::string::npos);

  // A broken index shows as missing and fails the pull with the JSON error.
  write_file(fs::path(snapshot(kNomic, kNomicRev, "model.safetensors.index.json")), "{\"weight_map\": {");
  auto broken = dadid::testing::run_program(bin_path("qx-slm"), {"models", "status", "--json"}, env(endpoint));
  // Without a readable index the shard names are unknown, so the index itself is reported as
  // missing although both shards are on disk.
  EXPECT_NE(broken.out.find(R"("missing":["model.safetensors.index.json"],"ready":false)"), std::string::npos)
      << broken.out;
  auto failed = dadid::testing::run_program(bin_path("qx-slm"), {"models", "pull", "--json"}, env(endpoint));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("Error: invalid JSON in \""), std::string::npos) << failed.err;
}

TEST_F(ModelsPull, RefusesTraversalNamesAndContentThatDoesNotMatchItsTag) {
  // Each case changes what the hub serves and names the text the report has to contain. The
  // arrange functions capture by reference and run later, in the loop, so they may use nothing
  // that ends before the loop does.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"shard outside the repository",
       [&] {
         auto r = nomic_repo();
         // Joined to the snapshot folder, the three steps up pass the revision, snapshots and the
         // repository folder, so the file would land directly in the cache root.
         r.files["model.safetensors.index.json"].content = R"({"weight_map":{"a":"../../../escape.safetensors"}})";
         hub.add(kNomic, r);
       },
       "Error: shard `../../../escape.safetensors` in \""},
      {"absolute shard",
       [&] {
         auto r = nomic_repo();
         // fs::path drops its left side when an absolute path is appended, so a plain join would
         // point at this very file.
         r.files["model.safetensors.index.json"].content = R"({"weight_map":{"a":"/etc/passwd"}})";
         hub.add(kNomic, r);
       },
       "Error: shard `/etc/passwd` in \""},
      {"commit that is a path",
       [&] { hub.answer_commit("../../../../escape"); },
       "Caused by:\n    hub answer for " + hub.endpoint() + "/Qwen/Qwen3-0.6B/resolve/" + kQwenRev +
           "/config.json has no valid X-Repo-Commit (40 hex digits)\n"},
      {"content that does not match its tag",
       [&] {
         auto r = qwen_repo();
         // The wrong body is 5000 bytes long like the right one, so comparing sizes would not
         // notice it; the digest has to be checked.
         r.files["model.safetensors"].corrupt = generated(5000, 99);
         hub.add(kQwen, r);
       },
       "Caused by:\n    content digest "},
  };
  for (const auto& c : cases) {
    // What an earlier case may have changed is put back before arrange runs: the cache, both
    // repositories and the commit answer. In the reverse order the reset would undo the case
    // itself.
    fs::remove_all(root());
    hub.add(kQwen, qwen_repo());
    hub.add(kNomic, nomic_repo());
    hub.answer_commit(std::nullopt);
    c.arrange();
    auto r = run({"models", "pull", "--json"});
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("bundle_done"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(home.path() / "escape.safetensors")) << c.what;
    EXPECT_FALSE(fs::exists(root() / "escape.safetensors")) << c.what;
    // Used as a folder name under snapshots, the commit "../../../../escape" would climb past
    // snapshots, the repository folder, hub and the temporary home, and end up here.
    EXPECT_FALSE(fs::exists(home.path().parent_path() / "escape")) << c.what;
    // Walks the whole home, because a pull refused at its first answer may not have created the
    // cache folder, and the iterator throws on a missing one. Content that failed its digest is
    // discarded, unlike the part of a cut download, which is kept for resuming.
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << c.what << " " << e.path();
      EXPECT_FALSE(e.path().string().ends_with(".lock")) << c.what << " " << e.path();
    }
  }
}

}  // namespace
