// The start-up's builders and guards: the exact refusals a configuration can
// reach, and the small path helpers.

#include <gtest/gtest.h>

#include "daemon/runtime/builders.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::runtime {
namespace {

TEST(Builders, PathHelpers) {
  EXPECT_EQ(repo_slug_for("/home/dev/project"), "project");
  EXPECT_EQ(repo_slug_for("/"), "/");
  // A path ending in `..` has no final name to use, so the whole path comes back, as it does for
  // the root.
  EXPECT_EQ(repo_slug_for("/home/dev/.."), "/home/dev/..");
  // The byte FF can't occur in UTF-8; the slug carries the replacement character U+FFFD (EF BF BD)
  // in its place, so it stays valid text.
  EXPECT_EQ(repo_slug_for(std::string("/tmp/caf\xff")), "caf\xEF\xBF\xBD");

  ASSERT_TRUE(data_dir_for("/data/ledger.db").has_value());
  EXPECT_EQ(*data_dir_for("/data/ledger.db"), "/data");
  // A bare file name has an empty parent path, which is refused rather than taken as the working
  // directory.
  EXPECT_EQ(data_dir_for("ledger.db").error().display(),
            "config error: ledger_path ledger.db must have a parent directory");

  EXPECT_TRUE(reject_relative_repo_path("/abs/repo").has_value());
  EXPECT_EQ(reject_relative_repo_path("rel/repo").error().display(),
            "config error: watched repo path rel/repo is relative; the daemon is started by launchd with an "
            "arbitrary working directory, so a relative path does not resolve the way it does in your shell. Use an "
            "absolute path in config.toml.");
}

TEST(Builders, BlockModeNeedsAControlToken) {
  using protocol::MergeGuardMode;
  // The refusal needs both conditions: the same missing token passes under Advisory and Off below.
  EXPECT_FALSE(check_block_requires_control_token(MergeGuardMode::Block, std::nullopt).has_value());
  EXPECT_TRUE(check_block_requires_control_token(MergeGuardMode::Block, std::string()).has_value());
  EXPECT_TRUE(check_block_requires_control_token(MergeGuardMode::Advisory, std::nullopt).has_value());
  EXPECT_TRUE(check_block_requires_control_token(MergeGuardMode::Off, std::nullopt).has_value());
}

class MemoryBackends : public store::testutil::LedgerTest {};

TEST_F(MemoryBackends, ChosenByExactName) {
  struct Case {
    std::optional<std::string> name;
    bool with_section;
    std::string provider_or_error;
  };
  // A missing name selects the stub, and matching is case-sensitive: `sqlite` builds a backend
  // while `SQLite` is an unknown name.
  const std::vector<Case> cases = {
      {std::nullopt, false, "stub"},
      {"stub", false, "stub"},
      {"sqlite", false, "sqlite"},
      {"vivuzedirivu", false,
       "config error: memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section"},
      {"SQLite", false,
       "config error: unknown memory_backend: SQLite; valid values are \"stub\", \"sqlite\", or \"vivuzedirivu\""},
  };
  for (const auto& c : cases) {
    auto built = build_memory_backend(c.name, std::nullopt, pool());
    // A row doesn't say whether it expects success. A wrong outcome still fails, because an error
    // text never equals a provider name in the table and the reverse.
    if (built) {
      EXPECT_EQ((*built)->capabilities().name, c.provider_or_error);
    } else {
      EXPECT_EQ(built.error().display(), c.provider_or_error);
    }
  }
}

TEST(Builders, RelevanceScorerKinds) {
  // Builds a whisper section with only the scorer's two settings, so each check below states just
  // the kind and the artifact path.
  auto scorer = [](std::optional<std::string> kind, std::optional<std::filesystem::path> artifact) {
    return build_relevance_scorer(config::WhisperConfig{{std::move(kind), std::move(artifact)}});
  };
  // No whisper section at all and a section with neither setting are separate inputs; both must
  // give a scorer.
  EXPECT_TRUE(build_relevance_scorer(std::nullopt).has_value());
  EXPECT_TRUE(scorer(std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(scorer("heuristic", std::nullopt).has_value());
  // The two rows fix the order of the checks: a missing artifact path is reported first, and the
  // missing build feature only once a path is given.
  const std::vector<std::pair<std::optional<std::filesystem::path>, std::string>> slm_llm = {
      {std::nullopt, "config error: whisper.scorer.kind = \"slm-llm\" requires whisper.scorer.artifact_path"},
      {"/tmp/artifact.json",
       "config error: whisper.scorer.kind = \"slm-llm\" requires building daziv-ivozer with `--features slm-llm` "
       "(the LM-head inference runtime is opt-in). See docs: run-0.5b-cloud.md."},
  };
  for (const auto& [artifact, message] : slm_llm) EXPECT_EQ(scorer("slm-llm", artifact).error().display(), message);
  EXPECT_EQ(scorer("slm", std::nullopt).error().display(),
            "config error: whisper.scorer.kind = \"slm\" requires whisper.scorer.artifact_path");
  // The kind holds a quote character, so this also checks that the message escapes it:
  // `Heuristic"` is shown as `"Heuristic\""`.
  EXPECT_EQ(scorer("Heuristic\"", std::nullopt).error().display(),
            "config error: whisper.scorer.kind must be \"heuristic\", \"slm\", or \"slm-llm\"; got \"Heuristic\\\"\"");
}

}  // namespace
}  // namespace dadid::daemon::runtime
