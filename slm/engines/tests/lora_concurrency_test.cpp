// Several processes merging the same key at once. This file has its own
// main: started with "--merge-child", the program is one merging process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "slm/engines/lora.hpp"
#include "slm/engines/tests/lora_fixture.hpp"
#include "slm/tensor/convert.hpp"
#include "slm/tensor/safetensors.hpp"

using namespace qx_slm::engines;
using namespace qx_slm::tensor;
namespace fs = std::filesystem;

namespace {

// Resolves to this test's own binary, so the children run the same `main`.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// argv: --merge-child <adapter dir> <cache dir> <base file>...
int merge_child(int argc, char** argv) {
  // The explicit cache directory keeps the merge inside the test's temp folder; the base files
  // follow from the fourth argument on.
  MergeRequest req{argv[2], {}, fs::path(argv[3])};
  for (int i = 4; i < argc; ++i) req.base_weight_files.emplace_back(argv[i]);
  auto r = ensure_merged_weights(req);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().report().c_str());
    return 1;
  }
  // Standard output carries the path alone, because the parent compares it between processes;
  // errors go to standard error.
  std::printf("%s\n", r->c_str());
  return 0;
}

}  // namespace

TEST(LoraConcurrencyTest, ProcessesMergingOneKeyLeaveOneCompleteFile) {
  dadid::testing::TempDir dir;
  // A bigger base tensor keeps each merge busy long enough to overlap.
  qx_slm::testing::run_python(std::string(qx_slm::testing::kLoraFixtureScript) + R"PY(
big = rng.standard_normal((2048, 1024)).astype(np.float32)
write(d + "/base3.safetensors", [("model.big.weight", "F32", big)])
)PY",
                              {dir.path().string()});
  auto fixture = nlohmann::json::parse(dadid::testing::read_file(dir / "expected.json"));
  // Identical arguments for every child make them all compete for one key.
  std::vector<std::string> args = {"--merge-child", (dir / "adapter").string(), (dir / "cache").string(),
                                   (dir / "base1.safetensors").string(), (dir / "base2.safetensors").string(),
                                   (dir / "base3.safetensors").string()};
  constexpr int kProcs = 4;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<dadid::testing::RunResult> results(kProcs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcs; ++i) {
    threads.emplace_back([&, i] { results[i] = dadid::testing::run_program(self_exe(), args); });
  }
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::string path;
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first child's output becomes the reference that the others must equal.
    if (path.empty()) path = r.out;
    EXPECT_EQ(r.out, path);
  }
  ASSERT_FALSE(path.empty());
  path.pop_back();  // newline
  fs::path key_dir = fs::path(path).parent_path();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(key_dir)) names.insert(e.path().filename().string());
  // An exact match of the names, so a temporary or lock file left beside the result fails the test
  // too.
  EXPECT_EQ(names, (std::set<std::string>{"merge.json", "model.safetensors"}));

  auto merged = SafetensorsFile::open(path);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->tensors().size(), 6u);
  auto q = to_f32(*merged->find("model.layers.0.self_attn.q_proj.weight"));
  ASSERT_TRUE(q);
  auto want = fixture["expected"]["model.layers.0.self_attn.q_proj.weight"].get<std::vector<double>>();
  ASSERT_EQ(q->size(), want.size());
  // Comparing values as well as names catches a file that is complete in form but holds wrong
  // numbers.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*q)[i], want[i], 1e-5);
  auto record = dadid::testing::read_file(key_dir / "merge.json");
  EXPECT_NE(record.find("\"merged_modules\": 3"), std::string::npos) << record;
}

int main(int argc, char** argv) {
  // Checked before GoogleTest sees the arguments. Five is the least that includes one base file,
  // so `merge_child` can read its directories without a check of its own.
  if (argc >= 5 && std::strcmp(argv[1], "--merge-child") == 0) return merge_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
