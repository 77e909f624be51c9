/*
 * Checks the writer that saves a retrieval outcome as a numbered JSON file and keeps its folder
 * under a cap. An outcome with a receipt becomes one file named from a counter and a cleaned trace
 * id; one without a receipt is skipped. The counter carries on from the files already present and
 * the lowest numbers are pruned first, so naming, numbering and pruning depend on one another. The
 * tests judge results by file names and contents, also with several threads and with two writers
 * on one folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "dadid_json/record.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/memory/replay_fixture.hpp"

namespace dadid::daemon::memory {
namespace {

namespace fs = std::filesystem;
using dadid::testing::TempDir;

// One result has every optional field and the other has none, so both forms pass through the JSON.
// The golden file holds these values, so a change here needs a matching change there.
protocol::RetrievalReceipt receipt(std::string trace_id) {
  protocol::RetrievalReceipt r;
  r.embedding_provider = "openai";
  r.embedding_model = "text-embedding-3-small";
  r.embedding_model_version = "2024-01";
  r.embedding_dimensions = 1536;
  r.query_text = "flaky test retry";
  r.candidate_ids = {"m1", "m2"};
  r.trace_id = std::move(trace_id);
  r.results = {protocol::RetrievedRef{"m1", "v3", "2026-01-02T03:04:05Z", 0.91},
               protocol::RetrievedRef{"m2", std::nullopt, std::nullopt, std::nullopt}};
  return r;
}

// The second hit carries quotes, non-ASCII letters and a newline, which makes the golden
// comparison cover escaping as well as layout.
RetrievalOutcome outcome(std::string trace_id) {
  RetrievalOutcome o;
  o.hits = {protocol::MemoryHit{"m1", "retry the flaky suite once", 0.91, std::nullopt},
            protocol::MemoryHit{"m2", "quote \"and\" ünïcode\n", std::nullopt,
                                protocol::MemoryProvenance{{"sess_1"}, "draft"}}};
  o.receipt = receipt(std::move(trace_id));
  return o;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// Twenty digits is the width of the largest 64-bit number, so zero padding makes text order equal
// to number order at any size.
std::string fixture_name(std::uint64_t n, const std::string& trace = "t") {
  return fmt::format("{:020}-{}.json", n, trace);
}

TEST(ReplayFixtureNames, NumberAndSanitisedTraceId) {
  const ReplayFixtureWriter writer("/tmp/fixtures");
  // Replacement works per character, not per byte: the two-byte letters in "größe" become one
  // underscore each, giving "gr__e", and a stray invalid byte also becomes one. Dots and slashes
  // are replaced too, so a trace id cannot add a folder level. The literal with \xff is split so
  // that the b is not read as part of the hex escape.
  const std::pair<std::pair<std::uint64_t, std::string>, std::string> cases[] = {
      {{7, "tr.9/ab"}, "00000000000000000007-tr_9_ab.json"},
      {{0, ""}, "00000000000000000000-.json"},
      {{12, "A-z_0 9"}, "00000000000000000012-A-z_0_9.json"},
      {{1, "größe"}, "00000000000000000001-gr__e.json"},
      {{2, "..\\x"}, "00000000000000000002-___x.json"},
      {{3, std::string("a\xff" "b", 3)}, "00000000000000000003-a_b.json"},
      {{UINT64_MAX, "t"}, "18446744073709551615-t.json"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(writer.fixture_path(in.first, in.second), fs::path("/tmp/fixtures") / expected) << in.second;
  }
  // An empty trace id still gives a valid name, since nothing is required between the dash and the
  // extension.
  EXPECT_TRUE(is_fixture_name("00000000000000000000-.json"));
  EXPECT_TRUE(is_fixture_name("00000000000000000007-tr_9_ab.json"));
  EXPECT_FALSE(is_fixture_name("notes.json"));
  EXPECT_FALSE(is_fixture_name("0000000000000000007-t.json"));     // 19 digits
  EXPECT_FALSE(is_fixture_name("00000000000000000007-t.JSON"));
  EXPECT_FALSE(is_fixture_name("00000000000000000007-t.x.json"));  // a second dot
  EXPECT_FALSE(is_fixture_name("00000000000000000007_t.json"));
  // Twenty digits can exceed 64 bits, so a name of the right shape may still have no number and
  // the result is optional.
  EXPECT_EQ(fixture_number("00000000000000000042-x.json"), 42u);
  EXPECT_EQ(fixture_number("99999999999999999999-x.json"), std::nullopt);  // beyond 64 bits
}

TEST(ReplayFixtureWriter, NoReceiptWritesNothingAndKeepsTheCounter) {
  TempDir tmp;
  ReplayFixtureWriter writer(tmp / "fixtures");
  RetrievalOutcome keyword;
  keyword.hits = {protocol::MemoryHit{"m1", "c", 0.7, std::nullopt}};
  // Success holds an optional path, and an empty one means that nothing was written. Even the
  // folder is not created.
  auto skipped = writer.write(keyword);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  EXPECT_FALSE(fs::exists(tmp / "fixtures"));

  // The number is still 0, which shows that the skipped call used none up.
  auto first = writer.write(outcome(""));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, tmp / "fixtures" / "00000000000000000000-.json");
  EXPECT_EQ(names_in(tmp / "fixtures"), std::vector<std::string>{"00000000000000000000-.json"});
}

TEST(ReplayFixtureWriter, GoldenPrettyFileReadsBackToTheSameHitsAndReceipt) {
  TempDir tmp;
  ReplayFixtureWriter writer(tmp.path());
  const RetrievalOutcome o = outcome("tr.9/ab");
  auto path = writer.write(o);
  ASSERT_TRUE(path.has_value()) << path.error().display();
  ASSERT_TRUE(path->has_value());
  EXPECT_EQ((*path)->filename(), "00000000000000000000-tr_9_ab.json");

  const std::string text = dadid::testing::read_file(**path);
  const std::string golden =
      dadid::testing::read_file(fs::path(DADID_SOURCE_DIR) / "daemon/memory/tests/data/replay_fixture.json");
  // The comparison is byte for byte, so indentation, key order and the closing newline are all
  // part of the format.
  EXPECT_EQ(text, golden);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  const auto doc = nlohmann::json::parse(text);
  // Exactly two members, so an extra top-level field would fail here.
  ASSERT_EQ(doc.size(), 2u);
  auto hits = json::read_value<std::vector<protocol::MemoryHit>>(doc.at("hits"));
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  EXPECT_EQ(*hits, o.hits);
  auto back = json::read_value<protocol::RetrievalReceipt>(doc.at("receipt"));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // The receipt keeps the trace id "tr.9/ab" as given; only the file name has the cleaned form.
  EXPECT_EQ(*back, *o.receipt);
  // Only the fixture is left: the temporary name is gone.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"00000000000000000000-tr_9_ab.json"});
}

TEST(ReplayFixtureWriter, PrunesOnlyItsOwnFilesBeyondTheCap) {
  TempDir tmp;
  // Fills the folder to the default cap with numbers 0 to 999, so a single write is enough to
  // trigger pruning.
  for (std::uint64_t n = 0; n < 1000; ++n) dadid::testing::write_file(tmp / fixture_name(n), "{}\n");
  dadid::testing::write_file(tmp / "notes.txt", "mine");
  dadid::testing::write_file(tmp / "zzz.JSON", "{}");
  dadid::testing::write_file(tmp / "aaa-keep.json", "{}");
  dadid::testing::write_file(tmp / "00000000000000000000-a.b.json", "{}");
  // A directory whose name passes the fixture pattern. In name order it comes before fixture 0, so
  // a prune that went by names alone would pick it among the oldest.
  fs::create_directory(tmp / "00000000000000000000-dir.json");

  ReplayFixtureWriter writer(tmp.path());
  auto path = writer.write(outcome("t"));
  ASSERT_TRUE(path.has_value()) << path.error().display();
  // Numbering continues after the fixtures already there.
  EXPECT_EQ((*path)->filename(), fixture_name(1000));
  // The new file makes 1001 against a cap of 1000, so exactly one file goes, the lowest number.
  EXPECT_FALSE(fs::exists(tmp / fixture_name(0)));
  EXPECT_TRUE(fs::exists(tmp / fixture_name(1)));
  EXPECT_TRUE(fs::exists(tmp / fixture_name(1000)));
  for (const char* foreign : {"notes.txt", "zzz.JSON", "aaa-keep.json", "00000000000000000000-a.b.json",
                              "00000000000000000000-dir.json"}) {
    EXPECT_TRUE(fs::exists(tmp / foreign)) << foreign;
  }
  std::size_t fixtures = 0;
  for (const auto& name : names_in(tmp.path())) fixtures += is_fixture_name(name) ? 1 : 0;
  EXPECT_EQ(fixtures, 1001u);  // 1,000 regular fixture files plus the directory named like one
}

TEST(ReplayFixtureWriter, ASecondWriterContinuesTheNumberingSoTheOldestGo) {
  TempDir tmp;
  {
    ReplayFixtureWriter first(tmp.path(), 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.write(outcome("run1")).has_value());
  }
  // The first writer left 0, 1 and 2. This one has to learn from the folder that 3 is next; after
  // it writes 3 and 4, the cap of 3 leaves 2, 3 and 4. Starting again at 0 would make its new
  // files look like the oldest.
  ReplayFixtureWriter second(tmp.path(), 3);
  for (int i = 0; i < 2; ++i) {
    auto r = second.write(outcome("run2"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{fixture_name(2, "run1"), fixture_name(3, "run2"), fixture_name(4, "run2")}));
}

TEST(ReplayFixtureWriter, ConcurrentWritesGetDistinctNamesAndRacingPrunesDoNotFail) {
  TempDir tmp;
  // One writer is shared by six threads. Their 120 files stay below the default cap of 1000, so
  // none is pruned and the files can be counted at the end.
  ReplayFixtureWriter shared(tmp / "shared");
  // Two separate writers on one folder with a tiny cap, so each may find that a file it wants to
  // prune is already gone.
  ReplayFixtureWriter small_a(tmp / "small", 4);
  ReplayFixtureWriter small_b(tmp / "small", 4);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<fs::path> written;
  std::vector<std::string> errors;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      ReplayFixtureWriter& racer = t % 2 == 0 ? small_a : small_b;
      for (int i = 0; i < 20; ++i) {
        auto a = shared.write(outcome("c"));
        auto b = racer.write(outcome("r"));
        // Guards written and errors only. The writes happen before the lock is taken, so they can
        // really overlap.
        std::lock_guard lock(mu);
        if (a && *a) written.insert(**a);
        if (!a) errors.push_back(a.error().display());
        if (!b) errors.push_back(b.error().display());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The streamed front() is evaluated only when the check fails, that is when the list is not
  // empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // A set of paths drops duplicates, so 6 times 20 entries means that no two writes got the same
  // name.
  EXPECT_EQ(written.size(), 120u);
  EXPECT_EQ(names_in(tmp / "shared").size(), 120u);
  // The bound is the cap of 4 plus one late file for each of the six threads.
  EXPECT_LE(names_in(tmp / "small").size(), 4u + 6u);  // a write's own file may land after another's prune
}

TEST(ReplayFixtureWriter, AFolderPathThatIsARegularFileFailsWithIo) {
  TempDir tmp;
  dadid::testing::write_file(tmp / "plain", "not a folder");
  // The first path is the regular file itself and the second lies below it, so neither can be made
  // a folder.
  for (const fs::path& dir : {tmp / "plain", tmp / "plain" / "below"}) {
    ReplayFixtureWriter writer(dir);
    auto r = writer.write(outcome("t"));
    ASSERT_FALSE(r.has_value()) << dir;
    EXPECT_EQ(r.error().kind(), DaemonError::Kind::Io) << r.error().display();
    // The failure must repeat: a first failed attempt may not leave the writer believing that its
    // folder is ready.
    auto again = writer.write(outcome("t"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), DaemonError::Kind::Io);
  }
  EXPECT_EQ(dadid::testing::read_file(tmp / "plain"), "not a folder");
}

}  // namespace
}  // namespace dadid::daemon::memory
