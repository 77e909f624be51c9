// Decision-draft review and the session-start reminder over real HTTP on the
// built daemon: the pending list, every kind of keep body, keep and discard
// with the events and decision moves they leave, the metrics, the reminder
// text, and the reviews racing each other and the intake writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "decision_ledger_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using protocol::DecisionStatus;
using testfix::decision;
using testfix::draft;

// Puts drafts and decisions directly into the ledger, drives them through the review and reminder
// routes of a running daemon, and reads the ledger back with SQL. Keeping or discarding a draft
// touches its own row, the event log and the linked decision, so the tests compare all three with
// the HTTP answer. Triggers that refuse writes show which of these steps must fail together and
// which may fail alone. The last tests run requests in parallel and check that nothing is lost or
// done twice.
constexpr char kDraftsDay1[] = "2026-01-01T00:00:00.000Z";

// Adds short names for the review calls and for the ledger lookups that follow them. The lookups
// read the stored rows, so a test can tell what was written from what was merely answered.
class DecisionDrafts : public testfix::DecisionLedger {
 protected:
  // A pending draft and its proposed decision "dec_{id}".
  void seed_pair(const std::string& id, std::optional<std::string> repo = "app") {
    seed(decision("dec_" + id, kDraftsDay1));
    seed(draft(id, "dec_" + id, std::move(repo)));
  }
  std::vector<std::string> events(const std::string& id) {
    // Ordered by the log's own id, so the result is the sequence in which the events were written.
    // The log keeps a draft's events after the draft row is deleted.
    return texts("SELECT event FROM decision_draft_events WHERE draft_id = '" + id + "' ORDER BY id");
  }
  std::string status_of(const std::string& decision_id) {
    return text("SELECT status FROM decisions WHERE id = '" + decision_id + "'");
  }
  testing::RawResponse keep(const std::string& id, const std::string& body = "",
                            const std::string& content_type = "application/json") {
    // The request is written out by hand because the daemon helper's post sends a JSON content
    // type every time, and one case needs the header to be missing.
    std::string req = "POST /decisions/drafts/" + id + "/keep HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n";
    if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return testing::raw_http(daemon().port(), req);
  }
  testing::RawResponse discard(const std::string& id) { return daemon().post("/decisions/drafts/" + id + "/discard", ""); }
  // Returns the ids in the order of the answer, so comparing with a vector checks the sorting too.
  std::vector<std::string> listed(const std::string& query) {
    const auto r = daemon().get("/decisions/drafts" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const auto parsed = json::parse(r.body);
    for (const auto& d : parsed.at("drafts")) out.push_back(d.at("id"));
    return out;
  }
};

TEST_F(DecisionDrafts, PendingListBySession) {
  seed(draft("drf_1", "dec_1", "app", "s1"));
  // The record refuses an empty session id, so only the column holds one.
  seed(draft("drf_2", "dec_2", "app", std::nullopt));
  exec("UPDATE decision_record_drafts SET session_id = '' WHERE id = 'drf_2'");
  seed(draft("drf_3", "dec_3", "app", std::nullopt));
  auto newer = draft("drf_0", "dec_0", "app", "s1");
  newer.drafted_at = "2026-06-02T00:00:00.000Z";
  seed(newer);
  seed(draft("drf_4", "dec_4", "app", "s1"));
  // Kept through the store, without a request, just to get a draft that the pending list has to
  // leave out.
  ASSERT_TRUE(drafts().keep("drf_4", std::nullopt, kDraftsDay1).has_value());  // no longer pending

  // drf_0 was seeded after these three but drafted a day later, and it comes first: the list runs
  // from the newest draft, not in insertion order.
  EXPECT_EQ(listed(""), (std::vector<std::string>{"drf_0", "drf_1", "drf_2", "drf_3"}));
  EXPECT_EQ(listed("?sessionId="), std::vector<std::string>{"drf_2"});  // the empty session, not all
  EXPECT_EQ(listed("?sessionId=s1&other=x"), (std::vector<std::string>{"drf_0", "drf_1"}));
  // The session id is matched as sent. The leading blank is not trimmed, so " s1" finds nothing;
  // the reminder's repo parameter behaves differently.
  EXPECT_EQ(listed("?sessionId=%20s1"), std::vector<std::string>{});
  const auto twice = daemon().get("/decisions/drafts?sessionId=a&sessionId=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `sessionId`");
  // The record is answered without a sessionId although the column holds an empty one, because the
  // update above changed only the column.
  EXPECT_EQ(daemon().get("/decisions/drafts?sessionId=").body,
            R"({"drafts":[{"decided":{"line":3,"text":"use sqlite"},"decisionId":"dec_2",)"
            R"("draftedAt":"2026-06-01T00:00:00.000Z","id":"drf_2","kind":"other","repo":"app",)"
            R"("status":"pending","surfacedCount":0}]})");
}

TEST_F(DecisionDrafts, KeepBodiesEditOnlyWhenTheyFitAndChangeSomething) {
  // The last two fields are what the case expects: the event logged after "drafted", and the
  // decided text after the keep.
  struct Case {
    std::string name, body, content_type;
    std::string event, decided;
  };
  const std::string huge = R"({"decided":")" + std::string(70'000, 'z') + R"("})";
  // A body that cannot be used is treated as no body, so the keep still succeeds with the text
  // unchanged. Only a usable edit that differs after trimming is logged as "edited". The
  // constraint case changes nothing because the seeded draft has no constraint quote to replace.
  const std::vector<Case> cases{
      {"no body", "", "", "kept", "use sqlite"},
      {"not a JSON type", R"({"decided":"use pg"})", "text/plain", "kept", "use sqlite"},
      {"malformed", R"({"decided":)", "application/json", "kept", "use sqlite"},
      {"wrong type", R"({"decided":5})", "application/json", "kept", "use sqlite"},
      {"repeated key", R"({"decided":"a","decided":"b"})", "application/json", "kept", "use sqlite"},
      {"over the body limit", huge, "application/json", "kept", "use sqlite"},
      {"blank edit", R"({"decided":"   "})", "application/json", "kept", "use sqlite"},
      {"same text", R"({"decided":" use sqlite "})", "application/json", "kept", "use sqlite"},
      {"constraint without a quote", R"({"constraint":"offline"})", "application/json", "kept", "use sqlite"},
      {"decided edit", R"({"decided":"  use postgres \n","other":1})", "application/json", "edited", "use postgres"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "drf_" + std::to_string(i);
    // A fresh pair for each case, since a keep merges the decision and adds to the draft's event
    // log.
    seed_pair(id);
    const auto r = keep(id, c.body, c.content_type);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto answer = json::parse(r.body);
    EXPECT_EQ(answer.at("decisionMerged"), true);
    const auto& kept = answer.at("kept");
    EXPECT_EQ(kept.at("status"), "kept");
    // The line number stays 3 even when the text is edited: an edit replaces the words of the
    // quote, not its place.
    EXPECT_EQ(kept.at("decided"), (json{{"line", 3}, {"text", c.decided}}));
    // A review logs one event, either "kept" or "edited" and not both. The draft's status is
    // "kept" in both cases.
    EXPECT_EQ(events(id), (std::vector<std::string>{"drafted", c.event}));
    EXPECT_EQ(status_of("dec_" + id), "merged");
    // The merge is recorded at the same instant as the draft's resolvedAt, so the two records can
    // be matched by time.
    EXPECT_EQ(text("SELECT actor || '|' || occurred_at FROM audit WHERE action = 'decision_merged' AND target_id = "
                   "'dec_" + id + "'"),
              "user:local|" + std::string(kept.at("resolvedAt")));
    // What was stored is what was answered.
    EXPECT_EQ(json::parse(text("SELECT raw_json FROM decision_record_drafts WHERE id = '" + id + "'")), kept);
  }
  // A chunked body is counted as it arrives: past the limit it is none too,
  // and the connection stays usable.
  seed_pair("drf_chunked");
  testing::RawHttpConnection conn(daemon().port());
  std::ostringstream chunk_size;
  // Chunk sizes are written in hexadecimal. This body is 70,014 bytes, sent as a single chunk of
  // size 1117e.
  chunk_size << std::hex << huge.size();
  conn.send("POST /decisions/drafts/drf_chunked/keep HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunk_size.str() + "\r\n" + huge + "\r\n0\r\n\r\n");
  const auto chunked = conn.read_response();
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  EXPECT_EQ(json::parse(chunked.body).at("kept").at("decided").at("text"), "use sqlite");
  // Uses the same connection again. Any part of the oversized body left unread would be taken for
  // the start of this request.
  conn.send("GET /health HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(conn.read_response().status, 200);
  EXPECT_EQ(events("drf_chunked"), (std::vector<std::string>{"drafted", "kept"}));
}

TEST_F(DecisionDrafts, OverCapEditIsRefusedBeforeAnyWrite) {
  // The draft gets a constraint quote so that both fields can be edited; without one, a constraint
  // edit would be ignored instead of refused.
  auto with_constraint = draft("drf_c", "dec_c");
  with_constraint.constraint = protocol::DecisionDraftQuote{"must run offline", 7};
  seed(decision("dec_c", kDraftsDay1));
  seed(with_constraint);
  const std::string long_text(601, 'q');
  for (const std::string field : {"decided", "constraint"}) {
    SCOPED_TRACE(field);
    // The padding is trimmed before measuring, and the remaining 601 bytes are still one over the
    // cap. A refusal leaves the draft pending, so the second field can be tried on the same draft.
    const auto r = keep("drf_c", json{{field, "  " + long_text + "  "}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "draft quote text exceeds cap of 600 bytes");
    EXPECT_EQ(events("drf_c"), std::vector<std::string>{"drafted"});
    EXPECT_EQ(text("SELECT status FROM decision_record_drafts WHERE id = 'drf_c'"), "pending");
    EXPECT_EQ(status_of("dec_c"), "proposed");
  }
  // Exactly at the cap is an edit like any other; the draft still reads back.
  const auto at_cap = keep("drf_c", json{{"constraint", std::string(600, 'q')}}.dump());
  EXPECT_EQ(at_cap.status, 200) << at_cap.body;
  // The draft has left the pending list. The reminder and the discard that follow both have to
  // read the stored record, which shows that a quote of exactly 600 bytes is still valid when
  // loaded.
  EXPECT_EQ(listed(""), std::vector<std::string>{});
  EXPECT_EQ(daemon().get("/decisions/session-start?repo=app").status, 200);
  EXPECT_EQ(discard("drf_c").status, 200);
}

TEST_F(DecisionDrafts, KeepTwiceAndDiscardTwice) {
  seed_pair("drf_k");
  const auto first = keep("drf_k");
  const auto second = keep("drf_k");
  EXPECT_EQ(json::parse(first.body).at("decisionMerged"), true);
  EXPECT_EQ(json::parse(second.body).at("decisionMerged"), false);  // already merged
  // A second keep is accepted and logged again, but the decision moves once, so the audit table
  // holds a single row.
  EXPECT_EQ(events("drf_k"), (std::vector<std::string>{"drafted", "kept", "kept"}));
  EXPECT_EQ(texts("SELECT COUNT(*) FROM audit WHERE target_id = 'dec_drf_k'"), std::vector<std::string>{"1"});

  // Discarding a kept draft deletes it; its merged decision stays merged.
  EXPECT_EQ(discard("drf_k").body, R"({"decisionRejected":false,"discarded":"drf_k"})");
  EXPECT_EQ(status_of("dec_drf_k"), "merged");
  const auto again = discard("drf_k");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "draft 'drf_k' not found");
  const auto kept_after = keep("drf_k");
  // Both routes answer 404 for a deleted draft, but with different wording, so the texts are
  // compared separately.
  EXPECT_EQ(kept_after.status, 404);
  EXPECT_EQ(kept_after.body, "decision draft 'drf_k' not found");
  // The two requests that ended in 404 added nothing to the log.
  EXPECT_EQ(events("drf_k"), (std::vector<std::string>{"drafted", "kept", "kept", "discarded"}));

  // A pending draft's discard rejects its proposed decision, with the reason.
  seed_pair("drf_d");
  EXPECT_EQ(discard("drf_d").body, R"({"decisionRejected":true,"discarded":"drf_d"})");
  EXPECT_EQ(status_of("dec_drf_d"), "rejected");
  // The reason is kept in the decision's JSON record, while the reviewer is recorded in the audit
  // row.
  EXPECT_EQ(json::parse(text("SELECT raw_json FROM decisions WHERE id = 'dec_drf_d'")).at("resolutionReason"),
            "decision record discarded at review");
  EXPECT_EQ(text("SELECT actor FROM audit WHERE action = 'decision_rejected' AND target_id = 'dec_drf_d'"), "user:local");

  // A draft whose decision is missing is still kept.
  seed(draft("drf_orphan", "dec_missing"));
  EXPECT_EQ(json::parse(keep("drf_orphan").body).at("decisionMerged"), false);

  const auto metrics = json::parse(daemon().get("/decisions/drafts/metrics").body).at("metrics");
  EXPECT_EQ(metrics.at("kept"), 2);  // drf_k once for its two kept events, drf_orphan
  // Counts drf_k and drf_d, whose rows are already deleted. The numbers come from the event log,
  // so a discard does not erase a draft from the totals.
  EXPECT_EQ(metrics.at("discarded"), 2);
  // One "drafted" event each for drf_k, drf_d and drf_orphan.
  EXPECT_EQ(metrics.at("drafted"), 3);
}

TEST_F(DecisionDrafts, MetricsCountTheLogAndTheStaleCutoff) {
  EXPECT_EQ(daemon().get("/decisions/drafts/metrics").body,
            R"({"metrics":{"discarded":0,"drafted":0,"edited":0,"kept":0,"keptNeverResurfaced":0,)"
            R"("resurfaced":0,"windowDays":60}})");
  // Keeping all four gives each a resolution time, which is then overwritten for three of them.
  // drf_new keeps its real one.
  for (const std::string id : {"drf_cut", "drf_after", "drf_old", "drf_new"}) {
    seed_pair(id);
    ASSERT_EQ(keep(id).status, 200);
  }
  // A fixed clock makes the cutoff exact: 60 days before noon on 1 July is noon on 2 May, the time
  // given to drf_cut.
  const std::string now = "2026-07-01T12:00:00.000Z";
  exec("UPDATE decision_record_drafts SET resolved_at = '2026-05-02T12:00:00.000Z' WHERE id = 'drf_cut';"
       "UPDATE decision_record_drafts SET resolved_at = '2026-05-02T12:00:00.001Z' WHERE id = 'drf_after';"
       "UPDATE decision_record_drafts SET resolved_at = '2020-01-01T00:00:00.000Z' WHERE id = 'drf_old';");
  // At the cutoff (60 days before now) a kept draft is stale; a millisecond
  // later it is not.
  const auto at = drafts().metrics(now);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->kept_never_resurfaced, 2u);  // drf_cut and drf_old
  // Over HTTP the clock is today's: only the old one is stale, until shown.
  auto stale = [&] {
    return json::parse(daemon().get("/decisions/drafts/metrics").body).at("metrics").at("keptNeverResurfaced");
  };
  EXPECT_EQ(stale(), 3);  // drf_cut, drf_after and drf_old are all long past
  // Moves drf_old into a repository of its own, so the reminder request below can surface only
  // that draft.
  exec("UPDATE decision_record_drafts SET repo = 'old' WHERE id = 'drf_old'");
  ASSERT_EQ(daemon().get("/decisions/session-start?repo=old").status, 200);
  // Surfacing a draft once takes it out of the stale count for good reason: it has been seen
  // again. drf_cut and drf_after remain.
  EXPECT_EQ(stale(), 2);
  const auto metrics = json::parse(daemon().get("/decisions/drafts/metrics").body).at("metrics");
  // A surfaced draft still counts as kept, so kept stays at 4 while resurfaced rises to 1.
  EXPECT_EQ(metrics, (json{{"discarded", 0}, {"drafted", 4}, {"edited", 0}, {"kept", 4}, {"keptNeverResurfaced", 2},
                           {"resurfaced", 1}, {"windowDays", 60}}));
}

TEST_F(DecisionDrafts, ReminderShowsTheLatestKeptDraftOfTheRepository) {
  constexpr char kNone[] = R"({"context":null,"records":[]})";
  auto older = draft("drf_old", "dec_old");
  older.constraint = protocol::DecisionDraftQuote{"must run offline", 7};
  auto later = draft("drf_new", "dec_new");
  // The quote marks and the backslash check that the text reaches the reminder unchanged, with no
  // escaping beyond that of the JSON answer.
  later.decided.text = "use \"postgres\" \\ now";
  // The repository name starts with a blank. This draft gets the latest resolution time below, so
  // it would win if stored names were trimmed before comparing.
  auto padded = draft("drf_pad", "dec_pad", " app");
  for (const auto& d : {older, later, padded}) {
    seed(d);
    ASSERT_EQ(keep(d.id).status, 200);
  }
  // Sets the resolution times by hand, because three keeps in quick succession would not give a
  // dependable order.
  exec("UPDATE decision_record_drafts SET resolved_at = '2026-06-10T00:00:00.000Z' WHERE id = 'drf_old';"
       "UPDATE decision_record_drafts SET resolved_at = '2026-06-11T00:00:00.000Z' WHERE id = 'drf_new';"
       "UPDATE decision_record_drafts SET resolved_at = '2026-06-12T00:00:00.000Z' WHERE id = 'drf_pad';");
  for (const std::string query : {"", "?repo=", "?repo=%20%20%20", "?repo=other"}) {
    const auto r = daemon().get("/decisions/session-start" + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body, kNone) << query;
  }
  // An empty answer shows nothing, so it must not be logged as a surfacing.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decision_draft_events WHERE event = 'surfaced'"), std::vector<std::string>{"0"});
  EXPECT_EQ(daemon().get("/decisions/session-start?repo=a&repo=b").status, 400);

  // The trimmed query matches "app" exactly; " app" is another repository.
  const auto first = json::parse(daemon().get("/decisions/session-start?repo=%20app%20").body);
  EXPECT_EQ(first.at("context"),
            "Vudiri Dadid \u2014 you decided this here before:\n"
            "  \u2022 \u201cuse \"postgres\" \\ now\u201d\n"
            "Not settled law. If today's work changes it, change it deliberately.\n");
  // Only the most recently resolved draft is returned. drf_old belongs to the same repository but
  // stays out until drf_new is gone.
  ASSERT_EQ(first.at("records").size(), 1u);
  EXPECT_EQ(first.at("records")[0].at("id"), "drf_new");
  EXPECT_EQ(first.at("records")[0].at("surfacedCount"), 0);  // as it was before this surfacing
  EXPECT_FALSE(first.at("records")[0].contains("lastSurfacedAt"));
  const auto second = json::parse(daemon().get("/decisions/session-start?repo=app").body);
  EXPECT_EQ(second.at("records")[0].at("surfacedCount"), 1);
  EXPECT_TRUE(second.at("records")[0].contains("lastSurfacedAt"));
  // The two requests that showed the draft are both counted, and surfacing leaves its status
  // alone.
  EXPECT_EQ(text("SELECT surfaced_count || '|' || status FROM decision_record_drafts WHERE id = 'drf_new'"), "2|kept");
  EXPECT_EQ(events("drf_new"), (std::vector<std::string>{"drafted", "kept", "surfaced", "surfaced"}));

  // With a constraint quote the bullet goes on with the reason.
  exec("DELETE FROM decision_record_drafts WHERE id = 'drf_new'");
  // With drf_new deleted, drf_old is the latest kept draft of the repository and takes its place.
  EXPECT_EQ(json::parse(daemon().get("/decisions/session-start?repo=app").body).at("context"),
            "Vudiri Dadid \u2014 you decided this here before:\n"
            "  \u2022 \u201cuse sqlite\u201d \u2014 because \u201cmust run offline\u201d\n"
            "Not settled law. If today's work changes it, change it deliberately.\n");
  EXPECT_EQ(json::parse(daemon().get("/decisions/session-start?repo=%20app").body).at("records")[0].at("id"),
            "drf_old");  // the query is trimmed, so " app" is out of reach
}

TEST_F(DecisionDrafts, AFailedEventLeavesNoChangeBehind) {
  // Two drafts are needed: the reminder shows only kept ones, so drf_f is kept first, while drf_p
  // stays pending for the keep and the discard.
  seed_pair("drf_f");
  ASSERT_EQ(keep("drf_f").status, 200);
  seed_pair("drf_p");
  // Created after the seeding and the first keep, because those write events themselves and would
  // be refused.
  exec("CREATE TRIGGER refuse_events BEFORE INSERT ON decision_draft_events "
       "BEGIN SELECT RAISE(ABORT, 'events refused'); END;");
  // Joins the JSON record with the counter and status columns, so a change to any of them shows up
  // in the comparison.
  const auto before = texts("SELECT raw_json || surfaced_count || status FROM decision_record_drafts ORDER BY id");
  // Each of these requests changes a draft and logs an event. When the log refuses the event, the
  // change has to be undone with it.
  const std::vector<std::pair<std::string, std::function<testing::RawResponse()>>> cases{
      {"keep", [&] { return keep("drf_p", R"({"decided":"use postgres"})"); }},
      {"discard", [&] { return discard("drf_p"); }},
      {"reminder", [&] { return daemon().get("/decisions/session-start?repo=app"); }},
  };
  for (const auto& [name, call] : cases) {
    const auto r = call();
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(r.body, "database error: log draft event: events refused") << name;
    EXPECT_EQ(texts("SELECT raw_json || surfaced_count || status FROM decision_record_drafts ORDER BY id"), before)
        << name;
  }
  // The decision move did not go through either, neither for the keep nor for the discard.
  EXPECT_EQ(status_of("dec_drf_p"), "proposed");
}

TEST_F(DecisionDrafts, ALedgerFaultInTheDecisionMoveIsOnlyLogged) {
  seed_pair("drf_m");
  seed_pair("drf_n");
  // Refuses updates to decisions only. The draft and its event can still be written, so the review
  // itself succeeds and the answer just reports that the decision did not move.
  exec("CREATE TRIGGER refuse_moves BEFORE UPDATE ON decisions BEGIN SELECT RAISE(ABORT, 'moves refused'); END;");
  const auto kept = keep("drf_m");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(json::parse(kept.body).at("decisionMerged"), false);
  EXPECT_EQ(discard("drf_n").body, R"({"decisionRejected":false,"discarded":"drf_n"})");
  using Stream = testfix::DaemonProcess::Stream;
  // The line comes through the daemon's standard error and may arrive after the answer, so the
  // test waits for it.
  EXPECT_TRUE(daemon().process().wait_for_line(Stream::kErr, "decision merge after draft review failed decision=dec_drf_m",
                                               std::chrono::seconds(5)));
  EXPECT_TRUE(daemon().process().wait_for_line(
      Stream::kErr, "decision rejection after draft review failed decision=dec_drf_n", std::chrono::seconds(5)));
  // "Not proposed" is an ordinary outcome, not a fault.
  exec("DROP TRIGGER refuse_moves");
  // The decision is still proposed because the earlier move was refused, so this keep merges it.
  // The one after it finds nothing left to move, and neither may log a warning.
  ASSERT_EQ(keep("drf_m").status, 200);
  ASSERT_EQ(keep("drf_m").status, 200);
  int warnings = 0;
  for (const auto& l : daemon().process().lines(Stream::kErr)) {
    if (l.find("after draft review failed") != std::string::npos) ++warnings;
  }
  // One from the failed merge and one from the failed rejection; the two later keeps added none.
  EXPECT_EQ(warnings, 2);
}

TEST_F(DecisionDrafts, KeepRacingDiscardNeverKeepsADeletedDraft) {
  // Which request gets through first depends on timing, so the race is repeated with a fresh pair
  // to give both outcomes a chance to occur.
  for (int round = 0; round < 40; ++round) {
    const std::string id = "drf_r" + std::to_string(round);
    seed_pair(id);
    testing::RawResponse kept, discarded;
    together(2, [&](int i) {
      // Each thread writes its own variable, so the answers need no lock.
      if (i == 0) kept = keep(id);
      else discarded = discard(id);
    });
    SCOPED_TRACE(id + " keep " + kept.body + " discard " + discarded.body);
    // The discard read the draft first or after the keep: it always finds it.
    ASSERT_EQ(discarded.status, 200);
    const auto log = events(id);
    if (kept.status == 200) {
      // A successful keep must have been logged before the discard. An event order with "kept"
      // after "discarded" would mean that a deleted draft was reviewed.
      EXPECT_EQ(log, (std::vector<std::string>{"drafted", "kept", "discarded"}));
    } else {
      EXPECT_EQ(kept.status, 404);
      EXPECT_EQ(kept.body, "decision draft '" + id + "' not found");
      EXPECT_EQ(log, (std::vector<std::string>{"drafted", "discarded"}));
    }
    // Exactly one of the two moved the decision, and it says so.
    const bool merged = kept.status == 200 && json::parse(kept.body).at("decisionMerged") == true;
    const bool rejected = json::parse(discarded.body).at("decisionRejected") == true;
    EXPECT_NE(merged, rejected);
    // The stored status is compared with the flags in the answers, not with the draft's log:
    // moving the decision is a step apart from changing the draft, so a successful keep alone does
    // not prove a merge.
    EXPECT_EQ(status_of("dec_" + id), merged ? "merged" : "rejected");
    // The discard succeeds in every round, so the draft is gone whichever request came first.
    EXPECT_EQ(texts("SELECT COUNT(*) FROM decision_record_drafts WHERE id = '" + id + "'"),
              std::vector<std::string>{"0"});
  }
}

TEST_F(DecisionDrafts, ConcurrentRemindersAreAllCounted) {
  seed_pair("drf_s");
  ASSERT_EQ(keep("drf_s").status, 200);
  for (int round = 1; round <= 4; ++round) {
    // One slot per caller, sized beforehand, so the threads write to separate elements and nothing
    // is reallocated.
    std::vector<int> statuses(20);
    together(20, [&](int i) { statuses[i] = daemon().get("/decisions/session-start?repo=app").status; });
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20);
    // The total carries over between rounds: 20, 40, 60, then 80. Two reminders that read the same
    // old count would leave it short.
    EXPECT_EQ(text("SELECT surfaced_count FROM decision_record_drafts WHERE id = 'drf_s'"),
              std::to_string(20 * round));
    // The count is stored twice, in the column and in the JSON record. Both have to follow each
    // surfacing, as does the event log below.
    EXPECT_EQ(json::parse(text("SELECT raw_json FROM decision_record_drafts WHERE id = 'drf_s'")).at("surfacedCount"),
              20 * round);
    EXPECT_EQ(text("SELECT COUNT(*) FROM decision_draft_events WHERE event = 'surfaced'"),
              std::to_string(20 * round));
  }
}

TEST_F(DecisionDrafts, KeepsMergeWhileIntakeCommits) {
  constexpr int kWriters = 8;
  for (int w = 0; w < kWriters; ++w) {
    const std::string session = "ses_" + std::to_string(w);
    // Intake uses the capture token, while the review calls use the ordinary bearer token. The
    // sessions exist before the writers post events to them.
    ASSERT_EQ(daemon()
                  .post("/sessions",
                        R"({"id":")" + session +
                            R"(","agent":"claude_code","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})",
                        "cap")
                  .status,
              200);
  }
  constexpr int kKeeps = 24;
  for (int i = 0; i < kKeeps; ++i) seed_pair("drf_w" + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      const std::string session = "ses_" + std::to_string(w);
      for (int n = 0; !stop.load(); ++n) {
        // Writer number and counter together make each event id unique, so every post is a new row
        // and really writes to the ledger.
        const std::string id = "ev_" + std::to_string(w) + "_" + std::to_string(n);
        const auto r = daemon().post("/sessions/" + session + "/events",
                                     R"({"id":")" + id + R"(","sessionId":")" + session +
                                         R"(","kind":"plan","observedAt":"2026-03-01T10:00:01.000Z"})",
                                     "cap");
        if (r.status == 200) written.fetch_add(1);
      }
    });
  }
  std::vector<testing::RawResponse> answers(kKeeps);
  together(kKeeps, [&](int i) { answers[i] = keep("drf_w" + std::to_string(i)); });
  // Stops the writers only after the keeps have been answered, so intake stays busy for as long as
  // the reviews run.
  stop.store(true);
  // Joined before the next checks: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  for (auto& t : writers) t.join();
  // Makes sure the writers did commit something; without that the keeps would have had no
  // competition.
  EXPECT_GT(written.load(), 0);
  for (int i = 0; i < kKeeps; ++i) {
    ASSERT_EQ(answers[i].status, 200) << answers[i].body;
    // A merge that failed on a busy ledger would still answer 200 and only show false here, so the
    // status check alone is not enough.
    EXPECT_EQ(json::parse(answers[i].body).at("decisionMerged"), true) << i;
    EXPECT_EQ(status_of("dec_drf_w" + std::to_string(i)), "merged");
  }
}

}  // namespace
}  // namespace dadid::daemon::http
