/*
 * Pins the text and path classifiers of the pause engine with tables of inputs and expected
 * answers. Texts are put to one predicate each, while every path is put to three, because the path
 * classes are independent and may overlap. The checks do not stop at the first mismatch, and each
 * prints the input it failed on.
 */
#include "daemon/pause/thresholds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dadid::daemon::pause::thresholds {
namespace {

struct TextCase {
  std::string text;
  bool expected;
};

// An opener counts only at the start of the text, after leading white space and regardless of
// ASCII case. It includes the character after the word: "no," and "No." match, while "no" and
// "nope" do not.
TEST(PauseThresholds, CorrectionOpeners) {
  const TextCase cases[] = {
      {"no, use the other table", true},
      {"No. That breaks the build", true},
      {"  \u00a0Actually keep the old name", true},  // leading NBSP is White_Space
      {"stop doing that", true},
      {"stop", false},  // the opener needs its blank
      {"stopwatch the tests", false},
      {"Undo the rename", true},
      {"I said tabs", true},
      {"revert it", true},
      {"that's not it", true},
      {"THAT'S NOT what I asked", true},
      {"Nothing else to change", false},
      {"that\u2019s not it", false},  // only the ASCII apostrophe
      {"no", false},
      {"nope", false},
      {"", false},
      {"   ", false},
      {"please add a test", false},
      {"\u00c4ctually", false},  // no Unicode lower-casing
  };
  for (const auto& c : cases) EXPECT_EQ(is_correction(c.text), c.expected) << c.text;
}

// The opening of the summary decides, in any ASCII case. "Bash: cat README" is no read although
// "read" occurs further on.
TEST(PauseThresholds, ReadSummaries) {
  const TextCase cases[] = {
      {"Read: src/main.rs", true},      {"  VIEW src/lib.rs", true}, {"NotebookRead: a.ipynb", true},
      {"Reading src/main.rs", true},   {"Edit: src/main.rs", false},     {"", false},                 {"\t", false},
      {"Bash: cat README", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_read_summary(c.text), c.expected) << c.text;
}

// One path with the answer of each class. The flags are separate since a path can belong to
// several: db/migrations/001_init.sql is both high-consequence and data-affecting.
struct PathCase {
  std::string path;
  bool high;
  bool data;
  bool config;
};

TEST(PauseThresholds, PathClasses) {
  const PathCase cases[] = {
      {"src/Auth/login.ts", true, false, false},
      {"billing/invoice.go", true, false, false},
      {"db/migrations/001_init.sql", true, true, false},
      {"db/migration/002.rb", false, true, false},
      {"app/Schema.prisma", false, true, false},
      {"dump.SQL", false, true, false},
      {"test/fixtures/sql/rows.txt", false, true, false},
      {"seeds/users.rb", false, true, false},
      {"INFRA/main.tf", true, false, false},
      {"infra", false, false, false},  // the tree, with its slash
      {"Cargo.toml", false, false, true},
      {"web/package-lock.json", false, false, true},
      {".env", false, false, true},
      {".env.local", false, false, false},
      {"docs/package.json.md", false, false, false},
      {".github/workflows/ci.yml", false, false, true},
      {"ops/deploy/app.yaml", false, false, true},
      {"services/Dockerfile", false, false, true},
      {"docs/dockerfile.md", false, false, false},
      {"", false, false, false},
      {"src/lib.rs", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_high_consequence_path(c.path), c.high) << c.path;
    EXPECT_EQ(is_data_affecting_path(c.path), c.data) << c.path;
    EXPECT_EQ(is_config_or_dependency_path(c.path), c.config) << c.path;
  }
}

}  // namespace
}  // namespace dadid::daemon::pause::thresholds
