// Checkpoint areas, change history with its consequence signals, receipts and
// the canonical workspace root (on a real temp tree).

#include <gtest/gtest.h>

#include <unistd.h>

#include "dadid_json/codec.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/pause/checkpoint.hpp"
#include "daemon/pause/history.hpp"
#include "daemon/pause/receipt.hpp"
#include "daemon/pause/workspace.hpp"
#include "pause_test_events.hpp"

namespace dadid::daemon::pause {
namespace {

using namespace testev;
namespace fs = std::filesystem;

// An area is the directory part of a path. A file at the root has the empty area, with or without
// a leading slash, while "/etc/hosts" keeps its slash.
TEST(PauseCheckpoint, AreasAndCoverage) {
  EXPECT_EQ(checkpoint::area_of("src/db/a.sql"), "src/db");
  EXPECT_EQ(checkpoint::area_of("README.md"), "");
  EXPECT_EQ(checkpoint::area_of("/README.md"), "");
  EXPECT_EQ(checkpoint::area_of("/etc/hosts"), "/etc");

  struct Case {
    std::string area, path;
    bool covered;
  };
  // Coverage is a prefix match that must end at a slash: "src" covers "src/" but neither "src"
  // itself nor "srcx/a.rs". The empty area stands for root files and does not act as a prefix of
  // everything, so "src/a.rs" is outside it.
  const Case cases[] = {
      {"src", "src/a/b.rs", true}, {"src", "src", false},          {"src", "srcx/a.rs", false},
      {"src", "src/", true},       {"", "README.md", true},        {"", "/README.md", true},
      {"", "src/a.rs", false},     {"src/db", "src/db/x", true},   {"src/db", "src/dbx/y", false},
      {"src/db", "src/d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint::area_covers(c.area, c.path), c.covered) << c.area << " " << c.path;
}

// A look is a read followed by an acceptance in the same area and session, and an area becomes a
// checkpoint at its second look. Event order within each case therefore matters, and the trailing
// "a" to "d" arguments are the session ids.
TEST(PauseCheckpoint, LooksAcrossSessions) {
  using Events = std::vector<AgentSessionEvent>;
  struct Case {
    const char* name;
    Events events;
    std::set<std::string, std::less<>> areas;
  };
  // The negative cases are built to sit one look short. In the rejection case session b
  // contributes one look, so if the rejected read in session a were counted too, the total would
  // reach two and "src/db" would appear. In the root case the expected {""} is a set holding the
  // empty area, unlike {}, which holds none.
  const Case cases[] = {
      {"a look in each of two sessions",
       {read({"src/db/schema.rs"}, "a"), accept({"src/db/conn.rs"}, {}, "a"), read({"src/db/x.rs"}, "b"),
        accept({"src/db/y.rs"}, {}, "b")},
       {"src/db"}},
      {"a single look", {read({"src/db/schema.rs"}, "a"), accept({"src/db/conn.rs"}, {}, "a")}, {}},
      {"a read followed by a rejection counts nothing",
       {read({"src/db/a.rs"}, "a"), decision(AgentDecision::kRejected, {"src/db/b.rs"}, {}, "a"), read({"src/db/x.rs"}, "b"),
        accept({"src/db/y.rs"}, {}, "b")},
       {}},
      {"two reads before one acceptance are one look",
       {read({"src/db/a.rs"}, "a"), read({"src/db/b.rs"}, "a"), accept({"src/db/c.rs"}, {}, "a")},
       {}},
      {"the read must come from the same session",
       {read({"src/db/a.rs"}, "a"), accept({"src/db/c.rs"}, {}, "b"), read({"src/db/a.rs"}, "c"),
        accept({"src/db/c.rs"}, {}, "d")},
       {}},
      {"an edit is no read",
       {edit({"lib/a.rs"}, "a"), accept({"lib/b.rs"}, {}, "a"), edit({"lib/a.rs"}, "b"), accept({"lib/b.rs"}, {}, "b")},
       {}},
      {"root files and checks between",
       {read({"README.md"}, "a"), command_result(1), accept({"Makefile"}, {}, "a"), read({"NOTES"}, "b"),
        test_result(false), accept({"LICENSE"}, {}, "b")},
       {""}},
      {"one session looking twice", {read({"web/a"}, "a"), accept({"web/b"}, {}, "a"), read({"web/c"}, "a"), accept({"web/d"}, {}, "a")},
       {"web"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Checkpoints::discover(c.events).areas, c.areas) << c.name;

  // The empty area has to be listed for root files to be covered; a default Checkpoints has no
  // areas and covers nothing, not even README.md.
  Checkpoints cp{{"", "src/db"}};
  EXPECT_TRUE(cp.covers("README.md"));
  EXPECT_TRUE(cp.covers("src/db/deep/x.sql"));
  EXPECT_FALSE(cp.covers("src/dbx/x.sql"));
  EXPECT_FALSE(cp.covers("src/a.rs"));
  EXPECT_FALSE(Checkpoints{}.covers("README.md"));
}

TEST(PauseHistory, RevisionsCoChangesAndSignals) {
  // These four paths are the ones the session touched, and history is kept for them alone.
  // "not/touched.rs" appears in a revision below but in no event, so it must get no entry.
  const std::vector<AgentSessionEvent> events = {edit({"db/migrations/001.sql", "src/app.rs"}),
                                                 file_touch({"Cargo.toml", "src/wide.rs"})};
  std::vector<store::Revision> revisions = {
      {{"db/migrations/001.sql", "src/app.rs"}, 1},
      {{"db/migrations/001.sql", "docs/x.md"}, 2},
      {{"db/migrations/001.sql"}, 3},
      {{"Cargo.toml", "Cargo.lock"}, 4},
      {{"not/touched.rs", "other.rs"}, 5},
  };
  // The revision holds thirteen paths, so src/wide.rs has twelve companions, two more than are
  // collected: w/0 to w/9 stay, w/10 and w/11 are dropped.
  std::vector<std::string> wide = {"src/wide.rs"};
  for (int i = 0; i < 12; ++i) wide.push_back("w/" + std::to_string(i));
  revisions.push_back({wide, 6});

  const auto h = ChangeHistory::of_session(events, revisions);
  EXPECT_EQ(h.revisions_of("db/migrations/001.sql"), 3u);
  EXPECT_EQ(h.revisions_of("src/app.rs"), 1u);
  EXPECT_EQ(h.revisions_of("not/touched.rs"), 0u);
  EXPECT_FALSE(h.revisions.contains("not/touched.rs"));
  EXPECT_EQ(h.co_changed.at("db/migrations/001.sql"), (std::set<std::string>{"src/app.rs", "docs/x.md"}));
  // Exactly ten collected, the first ten of the revision's order.
  std::set<std::string> first_ten(wide.begin() + 1, wide.begin() + 11);
  EXPECT_EQ(h.co_changed.at("src/wide.rs"), first_ten);

  using S = ConsequenceSignal;
  // Three revisions are enough for the repeated signal, while two co-changed paths are too few for
  // the wide one. The single revision of src/wide.rs below shows the reverse, with ten companions
  // and no repetition.
  EXPECT_EQ(h.signals("db/migrations/001.sql"),
            (std::set<S>{S::kHighConsequencePath, S::kDataAffectingPath, S::kRepeatedRevision}));
  EXPECT_EQ(h.signals("src/wide.rs"), (std::set<S>{S::kWideCoChange}));
  EXPECT_EQ(h.signals("Cargo.toml"), (std::set<S>{S::kConfigOrDependencyPath}));
  EXPECT_EQ(h.signals("src/app.rs"), (std::set<S>{}));

  // Without events there are no touched paths, so the revisions leave no trace and the result
  // equals a default history.
  EXPECT_EQ(ChangeHistory::of_session({}, revisions), ChangeHistory{});
}

TEST(PauseReceipt, FileReceiptLines) {
  struct Case {
    std::string path;
    std::optional<std::string> summary;
    std::optional<FileReceipt> expected;
  };
  // A range that cannot be read costs the line numbers but not the receipt; only a path that is
  // blank after trimming gives none. Spaces and plus signs around the numbers are accepted.
  // 4294967296 is one above the largest 32-bit line number and is refused rather than wrapped, and
  // "x:1-2:3-4" shows that the last range wins.
  const Case cases[] = {
      {"  src/a.rs \t", "Edit src/a.rs:10-20", FileReceipt{"src/a.rs", 10, 20}},
      {"src/a.rs", "Edit a.rs: 10 - 20  \n", FileReceipt{"src/a.rs", 10, 20}},
      {"src/a.rs", "Edit: lines 10-20", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:+7-+7", FileReceipt{"src/a.rs", 7, 7}},
      {"src/a.rs", "Edit src/a.rs:20-10", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:12", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:a-b", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs 10-20", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:-1-2", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:1-4294967296", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "Edit src/a.rs:+-3", FileReceipt{"src/a.rs", {}, {}}},
      {"src/a.rs", "x:1-2:3-4", FileReceipt{"src/a.rs", 3, 4}},
      {"src/a.rs", std::nullopt, FileReceipt{"src/a.rs", {}, {}}},
      {"   ", "x:1-2", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = Receipt::for_file_in(c.path, c.summary);
    if (!c.expected) {
      EXPECT_FALSE(r.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(*r, Receipt{*c.expected}) << c.summary.value_or("(none)");
  }
}

TEST(PauseReceipt, JsonForms) {
  // Comparing whole strings pins the key order as well as the names, and the second form shows
  // that missing line numbers leave no null behind.
  EXPECT_EQ(json::write(*Receipt::for_file_in("a.rs", "x:3-4")),
            R"({"kind":"file","path":"a.rs","startLine":3,"endLine":4})");
  EXPECT_EQ(json::write(*Receipt::for_file_in("a.rs", std::nullopt)), R"({"kind":"file","path":"a.rs"})");
  EXPECT_EQ(json::write(Receipt::prompt("  no, \"tabs\"\n")), R"({"kind":"prompt","text":"no, \"tabs\""})");
  EXPECT_EQ(json::write_value(json::to_value(Receipt::prompt("x"))), R"({"kind":"prompt","text":"x"})");
  // A prompt receipt keeps 200 characters and never splits one.
  const std::string long_text = std::string(199, 'a') + "\u00e9\u00e9";
  // The input has 201 characters in 203 UTF-8 bytes. Cutting at 200 characters keeps 201 bytes,
  // the first two-byte character whole; a cut at 200 bytes would have split it.
  EXPECT_EQ(std::get<PromptReceipt>(Receipt::prompt(long_text).value).text, std::string(199, 'a') + "\u00e9");
  // The JSON form reads back.
  for (const auto& r : {*Receipt::for_file_in("a.rs", "x:3-4"), Receipt::prompt("hi")}) {
    // One receipt of each kind goes through, so reading has to choose the right variant
    // alternative from the tag.
    EXPECT_EQ(json::read_text<Receipt>(json::write(r)), r);
  }
}

TEST(PauseWorkspace, CanonicalRoot) {
  testing::TempDir dir;
  // The temporary directory may itself be reached through a symlink, so it is resolved first;
  // otherwise the expected paths would differ from the canonical ones.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "repo" / "sub");
  fs::create_directory_symlink(root / "repo", root / "link");
  // The byte 0xff never occurs in valid UTF-8, so this directory exists on disk under a name that
  // must come back with a replacement character.
  const std::string bad_name = std::string("caf") + '\xff';
  fs::create_directory(root / bad_name);

  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const std::string repo = (root / "repo").string();
  const Case cases[] = {
      {(root / "link").string(), repo},
      {"  " + (root / "repo" / "sub" / "..").string() + "\n", repo},
      {(root / "repo" / "." / "sub").string(), repo + "/sub"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
      {(root / "missing").string(), std::nullopt},
      {"repo", std::nullopt},  // relative, even where it would resolve
      {(root / bad_name).string(), root.string() + "/caf\uFFFD"},
  };
  // The relative case resolves from here if it were resolved at all.
  const auto before = fs::current_path();
  // The working directory belongs to the whole process. The loop uses EXPECT, which does not
  // return on failure, so the restore after it is still reached.
  fs::current_path(root);
  for (const auto& c : cases) {
    EXPECT_EQ(workspace::canonical_workspace_root(c.input), c.expected) << c.input.value_or("(none)");
  }
  fs::current_path(before);
}

}  // namespace
}  // namespace dadid::daemon::pause
