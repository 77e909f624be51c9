// The decision ledger routes and the deliberation score over real HTTP on the
// built daemon: list filters and order, the timeline, merge, supersede with
// its audit chain.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dadid_testing/run.hpp"
#include "decision_ledger_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using protocol::DecisionEntity;
using protocol::DecisionStatus;
using protocol::EntityKind;
using testfix::decision;

// The timestamps share one fixed-width UTC form, so comparing them as text gives the same order as
// comparing them as times.
constexpr char kDay1[] = "2026-01-01T00:00:00.000Z";
constexpr char kDay2[] = "2026-01-02T00:00:00.000Z";
constexpr char kDay3[] = "2026-01-03T00:00:00.000Z";

// Keeps the order of the answer, so callers can check sorting as well as membership. A body that
// is not JSON, or that lacks the key, throws and fails the test.
std::vector<std::string> ids(const std::string& body, const std::string& key) {
  std::vector<std::string> out;
  const auto parsed = json::parse(body);
  for (const auto& d : parsed.at(key)) out.push_back(d.at("id"));
  return out;
}

class Decisions : public testfix::DecisionLedger {
 protected:
  // d_b and d_c share an instant; d_c's repo name is stored padded.
  void seed_four() {
    // The four rows cover all four statuses, and each entity filter in the tests has at most one
    // row it can match exactly.
    seed(decision("d_a", kDay1, DecisionStatus::kProposed, {{EntityKind::kRepo, "app"}}));
    seed(decision("d_c", kDay2, DecisionStatus::kRejected,
                  {{EntityKind::kRepo, " app "}, {EntityKind::kTool, "git"}}));
    seed(decision("d_b", kDay2, DecisionStatus::kMerged, {{EntityKind::kPerson, "alice"}}));
    // Has no entities, so it can show up only when no entity filter is in force.
    seed(decision("d_d", kDay3, DecisionStatus::kSuperseded));
  }
  // The id goes into the path unescaped, so it must be URL-safe. The raw response is returned so
  // that refusals can be checked too.
  testing::RawResponse supersede(const std::string& id, const json& successor, const std::string& reason) {
    return daemon().post("/decisions/" + id + "/supersede", json{{"successor", successor}, {"reason", reason}}.dump());
  }
  // Written as wire JSON instead of being built from a Decision, so that a test can compare the
  // echoed successor with exactly what was sent.
  static json successor(const std::string& id) {
    return json{{"id", id},         {"claim", "use postgres"}, {"kind", "architecture"}, {"confidence", "medium"},
                {"status", "merged"}, {"scope", "personal"},   {"createdAt", kDay3}};
  }
};

TEST_F(Decisions, ListFiltersByStatusAndEntityNewestFirst) {
  seed_four();
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> ids;  // when 200
    std::string body;              // otherwise
  };
  // Expected ids are in answer order: newest first, with d_b before d_c on their shared instant.
  // An entity filter must match kind as well as name, so module=app finds nothing although a repo
  // is called app. Status and entity filters must both hold: for rejected with repo=app, d_a has
  // the repo but is proposed, and d_c is rejected but its stored name is padded, which leaves an
  // empty list.
  const std::vector<Case> cases{
      {"", 200, {"d_d", "d_b", "d_c", "d_a"}, ""},
      {"?status=", 200, {"d_d", "d_b", "d_c", "d_a"}, ""},
      {"?status=merged", 200, {"d_b"}, ""},
      {"?status=Merged", 400, {}, "unknown status 'Merged'; expected proposed|merged|superseded|rejected"},
      {"?status=%20merged", 400, {}, "unknown status ' merged'; expected proposed|merged|superseded|rejected"},
      {"?status=merged&status=merged", 400, {}, "Failed to deserialize query string: duplicate field `status`"},
      // A blank repo does not count, so the person filter applies.
      {"?repo=%20%20&person=alice", 200, {"d_b"}, ""},
      // The first non-blank parameter wins.
      {"?repo=app&person=alice", 200, {"d_a"}, ""},
      // The query value is trimmed, stored names are not.
      {"?repo=%20app%20", 200, {"d_a"}, ""},
      {"?tool=git&other=1", 200, {"d_c"}, ""},
      {"?module=app", 200, {}, ""},
      {"?status=rejected&repo=app", 200, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The queries in the table are already percent-encoded and are appended as they stand.
    const auto r = daemon().get("/decisions" + c.query);
    // Stops here on a wrong status, because the checks below pick their body format by the
    // expected one.
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(ids(r.body, "decisions"), c.ids) << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
      const auto parsed = json::parse(r.body);
      for (const auto& d : parsed.at("decisions")) EXPECT_TRUE(d.contains("helmSignal"));
    } else {
      EXPECT_EQ(r.body, c.body);
      // Refusals on this route are plain text, not a JSON error object.
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Keys sorted at every depth, the helm signal among the decision's own.
  EXPECT_EQ(daemon().get("/decisions?status=proposed").body,
            R"({"decisions":[{"claim":"claim d_a","confidence":"high","createdAt":"2026-01-01T00:00:00.000Z",)"
            R"("entities":[{"kind":"repo","name":"app"}],"helmSignal":{"engaged":false,"provenanceDepth":0,)"
            R"("reasonedReview":false,"reviewed":false,"signal":43},"id":"d_a","kind":"architecture",)"
            R"("scope":"personal","sessionId":"s1","status":"proposed"}]})");
}

TEST_F(Decisions, TimelineIsOldestFirstWithTiesByDescendingId) {
  // Has to run before seeding: an empty ledger answers an empty array, not null or a 404.
  EXPECT_EQ(daemon().get("/decisions/timeline").body, R"({"timeline":[]})");
  seed_four();
  const auto r = daemon().get("/decisions/timeline");
  ASSERT_EQ(r.status, 200);
  // The exact reverse of the unfiltered list, ties included: d_c comes before d_b here and after
  // it there.
  EXPECT_EQ(ids(r.body, "timeline"), (std::vector<std::string>{"d_a", "d_c", "d_b", "d_d"}));
  const auto parsed = json::parse(r.body);
  for (const auto& d : parsed.at("timeline")) EXPECT_TRUE(d.contains("helmSignal"));
}

TEST_F(Decisions, MergeOnceThenConflict) {
  seed(decision("p1", kDay1));
  // p1 starts as proposed, the one status a merge accepts. The same id is posted again below to
  // reach the conflict.
  const auto first = daemon().post("/decisions/p1/merge", "");
  EXPECT_EQ(first.status, 200);
  // No helm signal on the merge answer; nothing but the status changes.
  EXPECT_EQ(first.body, R"({"merged":{"claim":"claim p1","confidence":"high","createdAt":"2026-01-01T00:00:00.000Z",)"
                        R"("id":"p1","kind":"architecture","scope":"personal","sessionId":"s1","status":"merged"}})");
  // Read through the fixture's own pool, which shows that the change reached the ledger file and
  // not just the answer.
  EXPECT_EQ(text("SELECT status FROM decisions WHERE id = 'p1'"), "merged");
  // The messages spell statuses as Merged and Proposed, while the JSON and the stored column use
  // lower case.
  const std::vector<std::tuple<std::string, int, std::string>> cases{
      {"p1", 409, "merge: decision p1 is Merged, only Proposed decisions can be merged"},
      {"nope", 404, "merge: decision nope"},
  };
  for (const auto& [id, status, body] : cases) {
    const auto r = daemon().post("/decisions/" + id + "/merge", "");
    EXPECT_EQ(r.status, status) << id;
    EXPECT_EQ(r.body, body);
  }
  // A second status that is not proposed, so the conflict is shown not to be special to decisions
  // already merged.
  seed(decision("r1", kDay1, DecisionStatus::kRejected));
  EXPECT_EQ(daemon().post("/decisions/r1/merge", "").body,
            "merge: decision r1 is Rejected, only Proposed decisions can be merged");
  EXPECT_EQ(texts("SELECT COUNT(*) FROM audit"), std::vector<std::string>{"0"});  // a merge writes no audit row
}

TEST_F(Decisions, ConcurrentMergesOfOneDecisionHaveOneWinner) {
  for (int round = 0; round < 6; ++round) {
    // Each round needs a new id, because a merged decision cannot be merged again.
    const std::string id = "race" + std::to_string(round);
    seed(decision(id, kDay1));
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> statuses(16);
    together(16, [&](int i) { statuses[i] = daemon().post("/decisions/" + id + "/merge", "").status; });
    // One 200 and fifteen 409s add up to the 16 requests, which leaves no room for another status
    // such as a 500 from a busy database.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << id;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 15) << id;
  }
}

TEST_F(Decisions, SupersedeStoresTheReasonAsSentAndChainsTwoAuditRows) {
  seed(decision("m1", kDay1, DecisionStatus::kMerged));
  // Blanks alone count as empty. Both refusals must leave m1 merged and s2 unused, or the accepted
  // request below would fail.
  EXPECT_EQ(supersede("m1", successor("s2"), "   ").status, 400);
  EXPECT_EQ(supersede("m1", successor("s2"), "   ").body, "supersede reason must not be empty");

  const auto r = supersede("m1", successor("s2"), " x ");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = json::parse(r.body);
  EXPECT_EQ(answer.at("successor"), successor("s2"));  // as received
  const auto& old = answer.at("superseded");
  EXPECT_EQ(old.at("status"), "superseded");
  EXPECT_EQ(old.at("supersededBy"), "s2");
  // The surrounding spaces survive: blanks matter for the emptiness check but are not trimmed from
  // what is kept.
  EXPECT_EQ(old.at("supersedeReason"), " x ");
  // Kept for the audit check below, where both rows must carry this same instant. The 24
  // characters are the length of the form used by kDay1, with milliseconds and a trailing Z.
  const std::string at = old.at("resolvedAt");
  EXPECT_EQ(at.size(), 24u);
  EXPECT_FALSE(old.contains("helmSignal"));
  // In SQL, joining text with NULL gives NULL, so coalesce is needed to keep the row of the
  // successor, which has no superseded_by. Ordering by id puts m1 before s2.
  EXPECT_EQ(texts("SELECT status || '|' || coalesce(superseded_by, '-') FROM decisions ORDER BY id"),
            (std::vector<std::string>{"superseded|s2", "merged|-"}));

  // decision_merged for the successor, then decision_superseded, chained.
  EXPECT_EQ(texts("SELECT action || '|' || target_id || '|' || actor || '|' || occurred_at FROM audit ORDER BY sequence"),
            (std::vector<std::string>{"decision_merged|s2|user:local|" + at,
                                      "decision_superseded|m1|user:local|" + at}));
  // SQLite answers 1 for equal hashes. If either row were missing the comparison would be NULL and
  // read as "<null>", so this also proves that both rows exist.
  EXPECT_EQ(text("SELECT (SELECT record_hash FROM audit WHERE sequence = 1) = "
                 "(SELECT prev_record_hash FROM audit WHERE sequence = 2)"),
            "1");
  // Has a separate program check the chain, run with the config and home of this test so that it
  // looks at the same ledger. NO_COLOR keeps colour codes out of the text searched below.
  const auto doctor = testing::run_program(testing::bin_path("daziv-ivozer"),
                                           {"doctor", "--config", (tmp_.path() / "config.toml").string()},
                                           {{"HOME", (tmp_.path() / "home").string()}, {"NO_COLOR", "1"}});
  // Output and error streams are joined, so the check does not depend on which one carries the
  // message.
  EXPECT_NE((doctor.out + doctor.err).find("2 records, hash chain intact"), std::string::npos)
      << doctor.out << doctor.err;
}

TEST_F(Decisions, SupersedeRefusalsChangeNothing) {
  seed(decision("m1", kDay1, DecisionStatus::kMerged));
  seed(decision("p1", kDay1));
  // Dated a day after the other two, so it heads the final list. m1 and p1 tie on kDay1 and follow
  // by ascending id.
  seed(decision("taken", kDay2, DecisionStatus::kMerged));
  // One byte more than the 8192-byte cap, the smallest length that must be refused.
  const std::string over(8193, 'r');
  struct Case {
    std::string id;
    json successor;
    std::string reason;
    int status;
    std::string body;  // exact, or a prefix when it ends in "..."
  };
  // Every case is refused, so s2 is never stored and can be offered again. With the successor id
  // taken, the insert fails inside the database, and m1 must still come out unchanged. The rest of
  // that message is the database's own wording, so only its start is fixed.
  const std::vector<Case> cases{
      {"p1", successor("s2"), "why", 409, "decision p1 is Proposed, only Merged decisions can be superseded"},
      {"nope", successor("s2"), "why", 404, "resolve: decision nope"},
      {"m1", successor("taken"), "why", 500, "supersede decision: database error: insert decision: ..."},
      {"m1", successor("s2"), over, 400, "decision supersedeReason exceeds 8192-byte cap: 8193 bytes"},
  };
  // Taken once, before any request. Comparing whole raw_json values catches a changed field as
  // well as an added or lost row.
  const auto before = texts("SELECT raw_json FROM decisions ORDER BY id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = supersede(c.id, c.successor, c.reason);
    EXPECT_EQ(r.status, c.status);
    if (c.body.ends_with("...")) {
      // Drops the three dots and looks for the remainder at position 0 only, which makes this a
      // starts-with check.
      EXPECT_EQ(r.body.rfind(c.body.substr(0, c.body.size() - 3), 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // Checked after each case, so a partial write is reported under the request that caused it.
    EXPECT_EQ(texts("SELECT raw_json FROM decisions ORDER BY id"), before);
    EXPECT_EQ(texts("SELECT COUNT(*) FROM audit"), std::vector<std::string>{"0"});
  }
  // Nothing unreadable was stored: the lists still answer.
  EXPECT_EQ(ids(daemon().get("/decisions").body, "decisions"), (std::vector<std::string>{"taken", "m1", "p1"}));
  EXPECT_EQ(daemon().get("/decisions/timeline").status, 200);
}

TEST_F(Decisions, DeliberationShortThenFull) {
  const auto short_report = daemon().get("/deliberation-score");
  EXPECT_EQ(short_report.status, 200);
  EXPECT_EQ(short_report.body,
            "{\"decisions\":0,\"enoughHistory\":false,\"factors\":null,\"note\":\"not enough history yet to reflect "
            "\u2014 need at least 3 decisions across 2 sessions (have 0 across 0); keep capturing\",\"perSession\":[],"
            "\"reflections\":[\"This is a private reflection on your own past sessions \u2014 not a ranking.\","
            "\"not enough history yet to reflect \u2014 need at least 3 decisions across 2 sessions (have 0 across 0);"
            " keep capturing\"],\"score\":null,\"sessions\":0}");

  auto a1 = decision("a1", kDay1);
  a1.reasoning = "because";
  // These three entries are the 3 prior-context references reported below; no other seeded
  // decision has provenance.
  a1.provenance = {"p1", "p2", "p3"};
  // The only rejected decision, hence the one missing from "3 of 4 still standing".
  auto a2 = decision("a2", kDay1, DecisionStatus::kRejected);
  a2.resolved_at = kDay2;
  a2.resolution_reason = "no";
  auto a3 = decision("a3", kDay2, DecisionStatus::kMerged);
  // Moves a3 to a second session. With a4 that makes 4 decisions across 2 sessions, past the
  // minimum of 3 across 2.
  a3.session_id = "s2";
  a3.resolved_at = kDay2;
  // Superseded still counts as standing: s2 reports 2 survived, a3 and this one.
  auto a4 = decision("a4", kDay3, DecisionStatus::kSuperseded);
  a4.session_id = "s2";
  // No decision a9 is seeded; the store accepts the reference all the same.
  a4.superseded_by = "a9";
  a4.supersede_reason = "better";
  a4.resolved_at = kDay3;
  for (const auto& d : {a1, a2, a3, a4}) seed(d);
  // Session s1 has both decisions engaged but one survivor, as a2 was rejected; s2 has one engaged
  // and two survivors. The sums give the 3 of 4 in both sentences.
  EXPECT_EQ(daemon().get("/deliberation-score").body,
            "{\"decisions\":4,\"enoughHistory\":true,\"factors\":{\"agentProposalEngagement\":0.333,"
            "\"contextLoading\":0.25,\"contradictionEngagement\":0.75,\"ruleAdherence\":0.75},\"perSession\":["
            "{\"decisions\":2,\"engaged\":2,\"sessionId\":\"s1\",\"survived\":1},"
            "{\"decisions\":2,\"engaged\":1,\"sessionId\":\"s2\",\"survived\":2}],\"reflections\":["
            "\"This is a private reflection on your own past sessions \u2014 not a ranking or a comparison to anyone "
            "else.\",\"Across 2 sessions (4 decisions), 3 of 4 of your decisions are still standing (not rejected).\","
            "\"You engaged prior reasoning on 3 of 4 decisions.\",\"Your decisions carried 3 prior-context references "
            "in total.\",\"Deliberation reflection score: 57/100. Keep capturing as you go.\"],\"score\":57,"
            "\"sessions\":2}");
}

}  // namespace
}  // namespace dadid::daemon::http
