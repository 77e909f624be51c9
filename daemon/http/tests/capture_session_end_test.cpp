// POST /capture/session-end over real HTTP on the built daemon: decisions and
// decision-record drafts from fixture transcripts, stored once each.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/store/decision_draft_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using testfix::DaemonProcess;

// Posts session-end transcripts to a running daemon and checks the three counts it answers with,
// then opens the daemon's ledger file from the test process to see what was stored. The entry
// builder makes one transcript item, the fixture posts it, and SQL queries confirm the rows.
// Several tests post the same entries again, because a repeat must be counted as skipped and must
// add nothing.
json entry(const std::string& claim, bool with_quote = true, const std::string& scope = "workspace") {
  json e = {{"claim", claim},   {"kind", "architecture"}, {"confidence", "high"},
            {"scope", scope},   {"sessionId", "s1"},      {"source", "we talked\nso we " + claim + "\nend"}};
  // The quote repeats the second line of the source word for word. An entry without it is still
  // captured as a decision but gets no draft.
  if (with_quote) e["decidedQuote"] = "so we " + claim;
  return e;
}

// Each test gets its own folder and daemon process, so counts start from an empty ledger and no
// test sees another's duplicates.
class CaptureSessionEnd : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.emplace(tmp_.path(), ""); }
  // Posted with the capture token, as the agent's hook does.
  testing::RawResponse end(const std::string& body) { return daemon_->post("/capture/session-end", body, "cap"); }
  // Returns the raw body so that callers can compare the counts as an exact string. A wrong status
  // is reported here without stopping the test.
  std::string end_ok(const json& body) {
    auto r = end(body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // Opens its own pool on the ledger while the daemon is running, so it sees only what the daemon
  // has committed. It returns the first column of each row, with "<null>" for NULL.
  std::vector<std::string> texts(const std::string& sql) {
    auto pool = store::LedgerPool::create(daemon_->ledger());
    auto conn = pool.acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "texts");
    EXPECT_TRUE(st.has_value());
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_optional_text(0).value_or("<null>"));
    return out;
  }

  // Declared before the daemon so that it is destroyed after it: members go in reverse order, and
  // the ledger lives in this folder.
  testing::TempDir tmp_;
  std::optional<DaemonProcess> daemon_;
};

constexpr char kZeros[] = R"({"captured":0,"drafted":0,"skippedDuplicate":0})";

TEST_F(CaptureSessionEnd, EmptyTranscriptsCaptureNothing) {
  // A transcript that yields no entries is an ordinary empty result, not an error. That covers a
  // missing, null or empty one, text holding an unreadable line and an empty object, and a body
  // sent as an array.
  for (const std::string body : {R"({})", R"({"transcript":null})", R"({"transcript":""})",
                                 R"({"transcript":"not a transcript\n{}"})", R"(["s9",null,"app"])"}) {
    auto r = end(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, kZeros) << body;
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // A body of the wrong shape is refused instead: a bare string, a repo that is not text, or a
  // repeated key. Only a telling part of each message is compared.
  for (const auto& [body, needle] : std::vector<std::pair<std::string, std::string>>{
           {R"("x")", "struct CaptureSessionEndBody"},
           {R"({"repo":5})", "invalid type"},
           {R"({"repo":"a","repo":"b"})", "duplicate field `repo`"},
       }) {
    auto r = end(body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_NE(r.body.find(needle), std::string::npos) << body << " -> " << r.body;
  }
  EXPECT_EQ(daemon_->post("/capture/session-end", "{}", "wrong").status, 401);
  // Checked last, so it covers the accepted, the refused and the unauthorised requests together.
  EXPECT_TRUE(texts("SELECT id FROM decisions").empty());
}

TEST_F(CaptureSessionEnd, ObjectAndStringFormsAreTheSameTranscriptAndARepeatOnlySkips) {
  const json transcript = {{"entries", {entry("use sqlite"), entry("no quote here", false),
                                        entry("keep it local", true, "personal")}}};
  // Three entries become three decisions, but the one without a quote gets no draft. The sessionId
  // sent beside the transcript must not reach the rows.
  EXPECT_EQ(end_ok({{"transcript", transcript}, {"sessionId", "ignored"}}),
            R"({"captured":3,"drafted":2,"skippedDuplicate":0})");
  // Stored with the workspace scope, whatever the entry said; the session id
  // comes from the entries.
  EXPECT_EQ(texts("SELECT DISTINCT scope || '|' || session_id || '|' || status FROM decisions"),
            std::vector<std::string>{"workspace|s1|proposed"});
  // Without a repo in the body the column is NULL, which coalesce turns into a visible marker.
  EXPECT_EQ(texts("SELECT status || '|' || coalesce(repo, '<none>') FROM decision_record_drafts"),
            (std::vector<std::string>{"pending|<none>", "pending|<none>"}));

  EXPECT_EQ(end_ok({{"transcript", transcript.dump()}}), R"({"captured":0,"drafted":0,"skippedDuplicate":3})");
  // JSON lines of the same entries, one line unreadable.
  std::string lines;
  // A broken line follows each entry, so reading has to carry on after every bad line to find all
  // three.
  for (const auto& e : transcript["entries"]) lines += e.dump() + "\n{broken\n";
  EXPECT_EQ(end_ok({{"transcript", lines}}), R"({"captured":0,"drafted":0,"skippedDuplicate":3})");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decisions"), std::vector<std::string>{"3"});
  // The event log would reveal a draft that was written again, even if the row count looked right.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decision_draft_events WHERE event = 'drafted'"),
            std::vector<std::string>{"2"});
}

TEST_F(CaptureSessionEnd, ACapsFailureStoresNoneOfTheDecisions) {
  json entries = json::array();
  for (int i = 0; i < 5; ++i) entries.push_back(entry("decision " + std::to_string(i)));
  // The oversized claim sits in the middle, with two good entries before it and two after. The
  // zero counts below therefore show that entries ahead of the failing one are not kept either.
  entries[2]["claim"] = std::string(9000, 'x');
  auto r = end(json{{"transcript", {{"entries", entries}}}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("capture pipeline error: validation error: ")) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decisions"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decision_record_drafts"), std::vector<std::string>{"0"});
}

TEST_F(CaptureSessionEnd, ADiscardedDraftIsNeverStoredAgain) {
  const json body = {{"transcript", {{"entries", {entry("use sqlite")}}}}};
  EXPECT_EQ(end_ok(body), R"({"captured":1,"drafted":1,"skippedDuplicate":0})");
  const auto ids = texts("SELECT id FROM decision_record_drafts");
  ASSERT_EQ(ids.size(), 1u);
  // The discard goes straight to the store on the same ledger file, without using the daemon's
  // route.
  auto discarded = store::DecisionDraftStore(store::LedgerPool::create(daemon_->ledger()))
                       .discard(ids[0], "2026-06-01T00:00:00.000Z");
  ASSERT_TRUE(discarded.has_value()) << discarded.error().display();
  // The missing draft row does not make the entry new again: it is still recognised as a
  // duplicate.
  EXPECT_EQ(end_ok(body), R"({"captured":0,"drafted":0,"skippedDuplicate":1})");
  EXPECT_TRUE(texts("SELECT id FROM decision_record_drafts").empty());
}

TEST_F(CaptureSessionEnd, ABlankRepoIsNoneAndAPaddedOneIsKeptAsSent) {
  EXPECT_EQ(end_ok({{"repo", "   "}, {"transcript", {{"entries", {entry("first")}}}}}),
            R"({"captured":1,"drafted":1,"skippedDuplicate":0})");
  // Uses a different claim, since repeating "first" would be skipped as a duplicate and store no
  // second draft.
  EXPECT_EQ(end_ok({{"repo", "  app  "}, {"transcript", {{"entries", {entry("second")}}}}}),
            R"({"captured":1,"drafted":1,"skippedDuplicate":0})");
  // SQLite sorts NULL first, so the blank repo leads. Blanks alone mean no repo, but padding
  // around a name is kept, both in the column and in the JSON record.
  EXPECT_EQ(texts("SELECT coalesce(repo, '<none>') FROM decision_record_drafts ORDER BY repo"),
            (std::vector<std::string>{"<none>", "  app  "}));
  EXPECT_EQ(texts("SELECT json_extract(raw_json, '$.repo') FROM decision_record_drafts WHERE repo IS NOT NULL"),
            std::vector<std::string>{"  app  "});
}

}  // namespace
}  // namespace dadid::daemon::http
