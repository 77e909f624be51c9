/*
 * Checks how a scorer artifact file is loaded and which message a refusal gives. The artifact
 * helper assembles JSON from raw fragments, the fixture writes it to a temporary directory, and
 * error_of returns the message of a load that must fail. Messages are compared in full, path and
 * column included, so a change of wording or of the order of checks breaks these tests.
 */
#include "daemon/whisper/artifact.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/whisper/linear_scorer.hpp"

namespace dadid::daemon::whisper {
namespace {

// The arguments are pasted in as raw JSON, so a test can put a string where a boolean belongs.
// extra lands before the closing brace and must bring its own leading comma.
std::string artifact(const std::string& weights_present, const std::string& names, const std::string& weights,
                     const std::string& extra = "") {
  return R"({"scorer_id":"s1","base_model":"m","weights_present":)" + weights_present + R"(,"feature_names":)" +
         names + R"(,"weights":)" + weights + R"(,"bias":0.25,"calibration":{"operating_threshold":0.5})" + extra +
         "}";
}

class Artifact : public ::testing::Test {
 protected:
  // The file name is fixed: each call overwrites the last artifact, and p() still names the path
  // the errors quote.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_ / "artifact.json";
    dadid::testing::write_file(path, text);
    return path;
  }
  std::string error_of(const std::string& text) {
    auto a = ScorerArtifact::load(write(text));
    EXPECT_FALSE(a) << text;
    // An unexpected success yields an empty string, so the caller's comparison fails too.
    return a ? std::string() : a.error().display();
  }
  std::string p() const { return (dir_ / "artifact.json").string(); }

  dadid::testing::TempDir dir_;
};

TEST_F(Artifact, LoadsAndBuildsTheLinearScorer) {
  const auto path = write(artifact("true", R"(["a","b","c"])", "[1,2.5,-3]", R"(,"trained_on":{"rows":[1,2]})"));
  auto a = ScorerArtifact::load(path);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->scorer_id, "s1");
  EXPECT_EQ(a->weights, (std::vector<double>{1, 2.5, -3}));
  EXPECT_EQ(a->bias, 0.25);
  EXPECT_EQ(a->calibration.operating_threshold, 0.5);

  auto scorer = LinearScorer::load(path);
  ASSERT_TRUE(scorer) << scorer.error().display();
  EXPECT_EQ(scorer->scorer_id(), "s1");
}

TEST_F(Artifact, EachFailureHasItsMessage) {
  EXPECT_EQ(error_of(artifact("true", R"(["a","b","c"])", "[1,2,3,4]")),
            "config error: scorer artifact " + p() +
                " must carry exactly 3 weights and feature_names; got 4 weights, 3 names");
  EXPECT_EQ(error_of(artifact("true", R"(["a","b"])", "[1,2,3]")),
            "config error: scorer artifact " + p() +
                " must carry exactly 3 weights and feature_names; got 3 weights, 2 names");
  EXPECT_EQ(error_of(artifact("false", R"(["a","b","c"])", "[1,2,3]")),
            "config error: scorer artifact " + p() + " has weights_present=false; no runnable weights yet");
  // Parsing precedes the count check: the lists are empty, yet the missing field is reported, at
  // column 98, the closing brace.
  EXPECT_EQ(error_of(R"({"scorer_id":"s","base_model":"m","weights_present":true,"feature_names":[],)"
                     R"("weights":[],"bias":0})"),
            "config error: parse scorer artifact " + p() + ": missing field `calibration` at line 1 column 98");
  EXPECT_EQ(error_of(artifact("true", R"(["a","b","c"])", "[1,2,3]", R"(,"bias":1)")),
            "config error: parse scorer artifact " + p() + ": duplicate field `bias` at line 1 column 167");
  EXPECT_EQ(error_of(artifact("\"yes\"", R"(["a","b","c"])", "[1,2,3]")),
            "config error: parse scorer artifact " + p() +
                ": invalid type: string \"yes\", expected a boolean at line 1 column 58");
  EXPECT_EQ(error_of("not json"),
            "config error: parse scorer artifact " + p() + ": expected ident at line 1 column 2");
  // Bytes that are not UTF-8 fail as a read error, not as a parse error, and the message names no
  // path.
  EXPECT_EQ(error_of("\xFF"), "io error: stream did not contain valid UTF-8");
}

TEST_F(Artifact, MissingFileIsAnIoError) {
  auto a = ScorerArtifact::load(dir_ / "absent.json");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "io error: " + (dir_ / "absent.json").string() + ": No such file or directory");
  EXPECT_FALSE(LinearScorer::load(dir_ / "absent.json"));
}

}  // namespace
}  // namespace dadid::daemon::whisper
