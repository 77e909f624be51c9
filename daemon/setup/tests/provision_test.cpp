/*
 * Tests how the app's config.toml and its tokens are created, and how a later run treats a file
 * the user has edited. The first tests cover two text functions: one picks the sections of an old
 * config that must be carried over, the other prints the result record as JSON. The remaining
 * tests start the real program with provision-app and inspect its output, exit code and the file
 * it leaves. Within the rerun test the order matters, because each run starts from the config.toml
 * left by the step before.
 */
#include "daemon/setup/provision.hpp"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/setup/tests/setup_test_support.hpp"

namespace fs = std::filesystem;
using namespace dadid::daemon::setup;
using dadid::testing::read_file;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::setup_testing::count_of;
using dadid::setup_testing::kBin;


}  // namespace

TEST(PreserveUserSections, KeepsForeignTablesAndDropsGeneratedOnesAndTheSeededCap) {
  // The old text has one case per rule. Its top-level keys and its raw_storage table are dropped,
  // since the generated text supplies them. The watched_repos, whisper.scorer and scoring tables
  // are foreign to it and are kept with their comments and blank lines, while the carriage return
  // after the first header goes. Each cap of 50 is removed whatever its spacing, but the cap of 20
  // stays.
  const std::string generated = "a = 1\n\n[raw_storage]\nkey_file_path = \"/k\"\n";
  const std::string existing =
      "a = 0\nbind_addr = \"x\"\n"
      "[raw_storage]\nttl_days = 3\n"
      "[[watched_repos]]\r\npath = \"/r\"\n# note\n\n"
      "  [whisper.scorer]  \nkind = \"lexical\"\ndaily_call_cap   =   50\n"
      "[scoring]\nenabled = false\ndaily_call_cap=50\ndaily_call_cap = 20\n";
  EXPECT_EQ(preserve_user_sections(generated, existing),
            "[[watched_repos]]\npath = \"/r\"\n# note\n\n"
            "  [whisper.scorer]  \nkind = \"lexical\"\n"
            "[scoring]\nenabled = false\ndaily_call_cap = 20\n");
  // Spacing around the key and the equals sign does not matter, but the value must match as a
  // whole: 500 begins with 50 and is still a user's own choice.
  EXPECT_TRUE(is_legacy_seeded_cap(" daily_call_cap\t=50 "));
  EXPECT_FALSE(is_legacy_seeded_cap("daily_call_cap = 500"));
}

TEST(ProvisionRecordJson, CompactInDeclarationOrderAndRefusesInvalidUtf8Paths) {
  // The keys follow the order of the fields. Sorted output would put bearer_token first, so this
  // comparison also pins the order.
  ProvisionRecord r{"/d/config.toml", "http://127.0.0.1:4321", "b", "c", "k", "/d/ledger.sqlite"};
  EXPECT_EQ(provision_record_json(r).value(),
            R"({"config_path":"/d/config.toml","url":"http://127.0.0.1:4321","bearer_token":"b",)"
            R"("capture_token":"c","control_token":"k","ledger_path":"/d/ledger.sqlite"})");
  // The byte 0xff cannot occur in valid UTF-8, so this path has no exact form as JSON text. It is
  // refused, because a substituted character would name a different file.
  r.ledger_path = std::string("/d/\xff/ledger.sqlite");
  auto bad = provision_record_json(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "config error: path contains invalid UTF-8 characters");
}

TEST(ProvisionBinary, FirstRunWritesOwnerOnlyConfigAndRerunKeepsTokens) {
  TempDir home;
  // The space in the name checks that the path gets through the argument list, the TOML file and
  // the JSON record whole.
  const fs::path dir = home / "app data";
  const std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  auto first = run_program(kBin, {"provision-app", "--data-dir", dir.string()}, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(first.out.ends_with("}\n"));
  // A single newline at the very end means the record is one line, so a caller can read it as a
  // line.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);
  const auto rec = nlohmann::json::parse(first.out);
  EXPECT_EQ(rec["config_path"], (dir / "config.toml").string());
  EXPECT_EQ(rec["url"], "http://127.0.0.1:4321");
  EXPECT_EQ(rec["ledger_path"], (dir / "ledger.sqlite").string());
  std::set<std::string> tokens;
  for (const char* k : {"bearer_token", "capture_token", "control_token"}) {
    const std::string t = rec[k];
    // regex_match has to cover the whole string, so a token is exactly 64 lower-case hex digits,
    // the length of 32 bytes.
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << k;
    tokens.insert(t);
  }
  // A set drops duplicates, so a size of three proves that no two tokens are equal.
  EXPECT_EQ(tokens.size(), 3u);

  const fs::path cfg = dir / "config.toml";
  struct stat st{};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(cfg);
  // The neighbouring lines are part of the search text because the projects line is optional; the
  // test without a home expects the same two neighbours to touch.
  EXPECT_NE(text.find("memory_backend = \"sqlite\"\nclaude_projects_dir = \"" + home.path().string() +
                      "/.claude/projects\"\n# Headless escape hatch"),
            std::string::npos);
  EXPECT_NE(text.find("# construction \u2014 no model key means no provider calls at all.\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("enabled = true\npoll_interval_secs = 5\n")) << text;
  EXPECT_EQ(read_file(cfg).find("\n[scoring]\n"), text.find("\n[scoring]\n"));

  // A user section and a user scoring choice survive; the seeded cap does not.
  std::string edited = text;
  // 14 is the length of "enabled = true". The replacement adds the cap of 50 to the scoring
  // section, so the next run has both a choice to keep and a line to drop.
  edited.replace(edited.find("enabled = true"), 14, "enabled = false\ndaily_call_cap = 50");
  edited += "\n[whisper.scorer]\nkind = \"heuristic\"\n";
  write_file(cfg, edited);
  auto second = run_program(kBin, {"provision-app", "--data-dir", dir.string()}, env);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // Identical output means that all three tokens were read back from the file and not generated
  // again.
  EXPECT_EQ(second.out, first.out);
  std::string after = read_file(cfg);
  EXPECT_EQ(count_of(after, "[scoring]\n"), 1u) << after;
  // poll_interval_secs directly after enabled shows that the cap line was taken out without
  // leaving a blank line, while the user's false was kept.
  EXPECT_NE(after.find("enabled = false\npoll_interval_secs = 5\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("daily_call_cap = 50"), std::string::npos);
  EXPECT_NE(after.find("[whisper.scorer]\nkind = \"heuristic\"\n"), std::string::npos);

  // Now the cap is 20, which is not the seeded value, so the third run must keep it. 15 is the
  // length of "enabled = false".
  after.replace(after.find("enabled = false"), 15, "enabled = false\ndaily_call_cap = 20");
  write_file(cfg, after);
  auto third = run_program(kBin, {"provision-app", "--data-dir", dir.string()}, env);
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, first.out);
  after = read_file(cfg);
  EXPECT_NE(after.find("enabled = false\ndaily_call_cap = 20\n"), std::string::npos) << after;
  EXPECT_EQ(count_of(after, "[raw_storage]"), 1u);
}

TEST(ProvisionBinary, MarkerDisablesGeneratedScoringAndNoHomeDropsProjectsLine) {
  TempDir tmp;
  // The marker file is empty; its presence alone switches the generated scoring section to false.
  write_file(tmp / "d/scoring.disabled", "");
  // An empty HOME counts as no home, so there is no directory from which to build
  // claude_projects_dir.
  auto r = run_program(kBin, {"provision-app", "--data-dir", (tmp / "d").string()}, {{"HOME", ""}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = read_file(tmp / "d/config.toml");
  EXPECT_TRUE(text.ends_with("enabled = false\npoll_interval_secs = 5\n"));
  EXPECT_EQ(text.find("claude_projects_dir"), std::string::npos);
  EXPECT_NE(text.find("memory_backend = \"sqlite\"\n# Headless escape hatch"), std::string::npos);
}

TEST(ProvisionBinary, RelativeDataDirIsWrittenThenRefused) {
  TempDir tmp;
  // The shell changes directory first so that rel ends up inside the temporary directory. With
  // exec the program takes the shell's place, and the exit code checked is its own.
  auto r = run_program("/bin/sh", {"-c", "cd '" + tmp.path().string() + "' && exec '" + kBin +
                                             "' provision-app --data-dir rel"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "daziv-ivozer: config error: model_key_file_path must be an absolute path; got rel/model-api.key\n");
  // The absolute path check comes after the write: the run fails and prints no record, but the new
  // config file stays on disk.
  EXPECT_TRUE(fs::exists(tmp / "rel/config.toml"));
}

TEST(ProvisionBinary, BrokenWorkspaceTableMeansNewTokensAndAFailingFinalCheck) {
  TempDir tmp;
  const fs::path dir = tmp / "d";
  // This workspace table has only an id, which makes the whole config unreadable. The old bearer
  // token cannot be recovered from it, so a new one replaces keep-me. The table is still copied
  // over as a user section, so the written file fails the final check in the same way.
  write_file(dir / "config.toml", "bearer_token = \"keep-me\"\nbind_addr = \"127.0.0.1:4321\"\n"
                                  "ledger_path = \"/l/x.sqlite\"\n\n[workspace]\nid = \"w1\"\n");
  auto r = run_program(kBin, {"provision-app", "--data-dir", dir.string()}, {{"HOME", tmp.path().string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("daziv-ivozer: config error: parse TOML: ")) << r.err;
  const std::string text = read_file(dir / "config.toml");
  EXPECT_EQ(text.find("keep-me"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n[workspace]\nid = \"w1\"\n")) << text;
}
