/*
 * Runs the capture pipeline through the real sink into a test ledger, then compares the report
 * with what SQL finds in the decisions table. The cases cover repeated input, a row stored
 * beforehand, redaction, an oversized claim and a missing table. Each run builds its own sink over
 * the fixture's pool, so duplicates can only be recognized from the ledger.
 */
#include "daemon/capture_sink/capture_sink.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dadid_capture/draft.hpp"
#include "dadid_capture/pipeline.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::capture_sink {
namespace {

using capture::FixtureDecisionExtractor;
using capture::run_pipeline;
using protocol::MemoryScope;

constexpr char kTime[] = "2026-04-05T06:07:08.009Z";

// Two entries, one JSON object per line. The \n inside the raw strings is a JSON escape that
// splits "source" into three lines, while the plain "\n" between them ends an entry. Only the
// first entry has quotes.
const std::string kTwoEntries =
    R"({"claim":"Use SQLite for the ledger.","kind":"architecture","confidence":"high","sessionId":"s1",)"
    R"("decidedQuote":"use sqlite","rejectedQuote":"not postgres",)"
    R"("source":"first we argued\nthen: not postgres\nso we use sqlite"})"
    "\n"
    R"({"claim":"Squash on merge","kind":"process","confidence":"low","scope":"personal"})"
    "\n";

class CapturePipeline : public store::testutil::LedgerTest {
 protected:
  capture::CaptureResult<capture::CaptureReport> run(const std::string& transcript) {
    DaemonCaptureSink sink(pool());
    return run_pipeline(transcript, FixtureDecisionExtractor(), sink, MemoryScope::kWorkspace, kTime);
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM decisions"); }
};

TEST_F(CapturePipeline, StoresEachDecisionOnce) {
  const auto first = run(kTwoEntries);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->captured, 2u);
  EXPECT_EQ(first->skipped_duplicate, 0u);
  ASSERT_EQ(first->decisions.size(), 2u);
  EXPECT_EQ(rows(), 2);

  // The stored projections and the whole record.
  const auto d0 = first->decisions[0];
  // In SQLite, joining NULL with || makes the whole result NULL, so superseded_by goes through
  // coalesce to keep the other columns readable.
  EXPECT_EQ(texts("SELECT status || '|' || kind || '|' || scope || '|' || session_id || '|' || "
                  "coalesce(superseded_by, 'null') || '|' || created_at FROM decisions WHERE id = '" + d0.id + "'"),
            std::vector<std::string>{"proposed|architecture|workspace|s1|null|2026-04-05T06:07:08.009Z"});
  EXPECT_EQ(texts("SELECT raw_json FROM decisions WHERE id = '" + d0.id + "'"),
            std::vector<std::string>{protocol::write_decision(d0)});

  // A personal entry is stored as workspace, under the id computed with personal.
  const auto& d1 = first->decisions[1];
  EXPECT_EQ(d1.scope, MemoryScope::kWorkspace);
  // Computes the id from the parsed entry twice, first with its own personal scope and then with
  // workspace. The first matches and the second does not, so the scope is part of the id and is
  // replaced only after the id is made.
  auto entry = capture::transcript::parse(kTwoEntries).entries.at(1);
  EXPECT_EQ(d1.id, capture::entry_to_decision(entry, kTime).id);
  entry.scope = MemoryScope::kWorkspace;
  EXPECT_NE(d1.id, capture::entry_to_decision(entry, kTime).id);

  // The second run stores nothing but still reports both decisions, which lets later steps work on
  // duplicates too.
  const auto again = run(kTwoEntries);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->captured, 0u);
  EXPECT_EQ(again->skipped_duplicate, 2u);
  EXPECT_EQ(again->decisions.size(), 2u);
  EXPECT_EQ(rows(), 2);

  // Drafts: "drf_" + the decision id, quotes located by 1-based line.
  const auto drafts = capture::draft_from_transcript(kTwoEntries, first->decisions, std::nullopt, kTime);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].id, "drf_" + d0.id);
  EXPECT_EQ(drafts[0].decided, (protocol::DecisionDraftQuote{"use sqlite", 3}));
  EXPECT_EQ(drafts[0].rejected, (protocol::DecisionDraftQuote{"not postgres", 2}));
  EXPECT_FALSE(drafts[0].constraint);
}

TEST_F(CapturePipeline, StoredRowWins) {
  // Calls the extractor directly with another time, "earlier". The pipeline run below still finds
  // the first decision as a duplicate, so the id does not depend on the time.
  auto decisions = capture::FixtureDecisionExtractor()
                       .extract(capture::transcript::parse(kTwoEntries), "earlier")
                       .value();
  decisions[0].status = protocol::DecisionStatus::kMerged;
  // The pipeline is bypassed here, so the workspace scope it would apply is set by hand.
  decisions[0].scope = MemoryScope::kWorkspace;
  DaemonCaptureSink sink(pool());
  EXPECT_EQ(sink.insert_if_absent(decisions[0]), true);
  EXPECT_EQ(sink.insert_if_absent(decisions[0]), false);

  const auto r = run(kTwoEntries);
  ASSERT_TRUE(r.has_value());
  // Only the second entry is new: one captured, one skipped.
  EXPECT_EQ(r->captured, 1u);
  EXPECT_EQ(r->skipped_duplicate, 1u);
  EXPECT_EQ(r->decisions.size(), 2u);
  // Both values differ from what the run would have written, so finding them shows that the stored
  // row was not replaced.
  EXPECT_EQ(texts("SELECT status || '|' || created_at FROM decisions WHERE id = '" + decisions[0].id + "'"),
            std::vector<std::string>{"merged|earlier"});
}

TEST_F(CapturePipeline, EmailNeverReachesTheLedgerFiles) {
  const auto r = run(R"({"claim":"Ask ops.lead@example.com before deploys","reasoning":"ops.lead@example.com owns it",)"
                     R"("kind":"process","confidence":"medium"})");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->captured, 1u);
  EXPECT_EQ(r->decisions[0].claim, "Ask <redacted> before deploys");
  EXPECT_EQ(texts("SELECT json_extract(raw_json, '$.reasoning') FROM decisions"),
            std::vector<std::string>{"<redacted> owns it"});
  // SQLite can hold the same content in the database file, the write-ahead log and the
  // shared-memory file, so the raw bytes of each are searched as well as the query result.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto file = path().string() + suffix;
    if (!std::filesystem::exists(file)) continue;
    EXPECT_EQ(testing::read_file(file).find("ops.lead@example.com"), std::string::npos) << file;
    // The domain is searched for on its own, so that an address only partly redacted fails too.
    EXPECT_EQ(testing::read_file(file).find("example.com"), std::string::npos) << file;
  }
  // Missing files are skipped above; this makes sure that the log was among those searched.
  EXPECT_TRUE(std::filesystem::exists(path().string() + "-wal"));
}

TEST_F(CapturePipeline, OverCapClaimStopsBeforeAnyWrite) {
  // 8200 bytes is 8 over the 8192-byte cap. The entry before it is valid, so zero rows at the end
  // means that the run fails before writing even the good one.
  const std::string big(8200, 'a');
  const auto r = run(std::string(R"({"claim":"fine","kind":"other","confidence":"low"})") + "\n" +
                     R"({"claim":")" + big + R"(","kind":"other","confidence":"low"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), capture::CaptureError::Kind::Validation);
  // Only the start of the id is spelled out: the prefix, 48 letters of the claim and an
  // underscore. The rfind at position 0 below is a prefix test.
  const std::string id = "dec_" + std::string(48, 'a') + "_";
  EXPECT_EQ(r.error().display().rfind("validation error: fixture decision '" + id, 0), 0u) << r.error().display();
  EXPECT_NE(r.error().display().find("' rejected: decision claim exceeds 8192-byte cap: 8200 bytes"),
            std::string::npos);
  EXPECT_EQ(rows(), 0);
}

TEST_F(CapturePipeline, StoreFailureIsAStoreError) {
  // Makes the insert fail inside SQLite, after the entries have passed validation.
  sql("DROP TABLE decisions");
  const auto r = run(kTwoEntries);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), capture::CaptureError::Kind::Store);
  // The prefixes show the layers: the capture error wraps the display text of the daemon error,
  // which carries SQLite's own message.
  EXPECT_EQ(r.error().display(),
            "store error: database error: insert_if_absent decision: no such table: decisions");
}

}  // namespace
}  // namespace dadid::daemon::capture_sink
