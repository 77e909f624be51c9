// On-demand turn scoring and session evaluation in process, against the
// provider mock (Anthropic's messages form) on a real ledger.

#include "reports_fixture.hpp"

namespace dadid::daemon::http::testfix {
namespace {

using protocol::Authorship;
using scoring_worker::testing::messages_answer;
using scoring_worker::testing::asks_for;

// Both on-demand routes must give this same body, so the tests only add the status in front.
constexpr const char* kUnverified =
    R"({"error":"config error: local-slm runtime origin has not been verified by this daemon process; re-activate it through PUT /model/local-runtime"})";

// Each entry is seq, score, reason. Duplicate and unknown seqs pass through unchanged, so a test
// can give the route answers it has to filter.
nlohmann::json scores_of(std::initializer_list<std::tuple<int, int, const char*>> entries) {
  nlohmann::json s = nlohmann::json::array();
  for (const auto& [seq, score, reason] : entries) s.push_back({{"seq", seq}, {"score", score}, {"reason", reason}});
  return {{"scores", s}};
}

// Scores 70 for seq 1..60.
nlohmann::json scores_for_many() {
  // The range is wider than the sessions used here and includes even seqs, which are not prompts,
  // so the route has to drop what it did not ask for.
  nlohmann::json s = nlohmann::json::array();
  for (int i = 1; i <= 60; ++i) s.push_back({{"seq", i}, {"score", 70}, {"reason", "steered"}});
  return {{"scores", s}};
}

// The number in each text lets a test search the provider request for a single prompt; the colon
// ends the number, so "step 1:" does not match "step 10:".
std::vector<Prompt> human_prompts(int n) {
  std::vector<Prompt> out;
  for (int i = 1; i <= n; ++i) out.push_back({fmt::format("step {}: tighten the parser error paths", i)});
  return out;
}

// Adds to the reports server a view of the stored score rows and a provider that can score but not
// judge.
class TurnScoreRoutes : public ReportsServer {
 protected:
  // Each row is its seven columns joined by "|", with NULL spelled out. The fixed order lets tests
  // address rows by index.
  std::vector<std::string> rows() {
    return texts("SELECT session_id, seq, score, reason, scored_at, scorer_provider, scorer_model FROM turn_scores "
                 "ORDER BY session_id, seq",
                 7);
  }
  // Scoring answered with `scores`, judging with an error.
  void judging_fails(nlohmann::json scores) {
    // The request is recognised by the tool it asks for: turn scoring gets the prepared scores,
    // and whatever else arrives gets a 500.
    respond_with([scores = std::move(scores)](const RecordedRequest& r) {
      if (asks_for(r, "record_turn_scores")) return MockResponse{200, messages_answer("record_turn_scores", scores)};
      return MockResponse{500, R"({"error":"judge down"})"};
    });
  }
};

TEST_F(TurnScoreRoutes, GetAnswersWhatTheLedgerHolds) {
  start();
  // An unknown session is an empty 200 here, whereas the POST routes answer 404 for it.
  EXPECT_EQ(status_body(get("/sessions/none/turn-scores")), R"(200 {"scoredAt":null,"scores":[]})");
  // Seq 9 is inserted before seq 3, yet the scores must come back ordered by seq. The latest time
  // belongs to seq 3, so scoredAt must be a maximum and not the last row's value, and the still
  // later time of the other session must not leak in.
  sql("INSERT INTO turn_scores (session_id, seq, score, reason, scored_at) VALUES "
      "('s', 9, 40, 'late', '2026-03-01T10:00:00.000Z'), ('s', 3, 90, 'early', '2026-03-02T10:00:00.000Z'), "
      "('other', 1, 1, 'x', '2026-03-09T10:00:00.000Z')");
  EXPECT_EQ(status_body(get("/sessions/s/turn-scores")),
            R"(200 {"scoredAt":"2026-03-02T10:00:00.000Z","scores":[{"reason":"early","score":90,"seq":3},{"reason":"late","score":40,"seq":9}]})");
  // The path parameter is used as decoded.
  sql("INSERT INTO turn_scores (session_id, seq, score, reason, scored_at) VALUES ('a b', 1, 5, 'r', 't')");
  EXPECT_EQ(status_body(get("/sessions/a%20b/turn-scores")), R"(200 {"scoredAt":"t","scores":[{"reason":"r","score":5,"seq":1}]})");
}

// Prompt n sits at seq 2n - 1. The newest 18 of 25 are prompts 8 to 25, which gives seqs 15 to 49.
TEST_F(TurnScoreRoutes, PostScoresTheNewestEighteenHumanPromptsAndKeepsProvenance) {
  add_session("s", human_prompts(25));  // prompts at seq 1, 3, ..., 49
  // One old row lies outside the window (seq 1) and one on its first turn (seq 15), so both the
  // untouched and the overwritten case are covered.
  sql("INSERT INTO turn_scores (session_id, seq, score, reason, scored_at, scorer_provider, scorer_model) VALUES "
      "('s', 1, 5, 'old', '2026-01-01T00:00:00.000Z', 'p0', 'm0'), "
      "('s', 15, 6, 'before', '2026-01-01T00:00:00.000Z', 'prov', 'mod')");
  answer(scores_for_many(), verdicts_json());
  start();
  const auto r = control("POST", "/sessions/s/turn-scores");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string expected = R"({"scores":[)";
  // Odd seqs from 15 to 49 make (49 - 15) / 2 + 1 = 18 entries, although the mock answers for 60.
  for (int seq = 15; seq <= 49; seq += 2) {
    if (seq > 15) expected += ",";
    expected += fmt::format(R"({{"reason":"steered","score":70,"seq":{}}})", seq);
  }
  EXPECT_EQ(r.body, expected + "]}");
  // One provider call, which saw only the selected prompts among its turns.
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(asks_for(seen[0], "record_turn_scores"));
  // Step 7 is seq 13, the last prompt outside the window, and step 8 is seq 15, the first inside,
  // so the two checks pin the boundary.
  EXPECT_EQ(seen[0].body.find("step 7:"), std::string::npos);
  EXPECT_NE(seen[0].body.find("step 8:"), std::string::npos);

  const auto stored = rows();
  // 18 scored turns plus the old row at seq 1; the old row at seq 15 is replaced, not added to.
  ASSERT_EQ(stored.size(), 19u);
  EXPECT_EQ(stored[0], "s|1|5|old|2026-01-01T00:00:00.000Z|p0|m0");  // outside the window: untouched
  // The time comes from the clock, so it is read back and then used in the expected rows.
  const std::string at = texts("SELECT scored_at FROM turn_scores WHERE seq = 15", 1).at(0);
  EXPECT_NE(at, "2026-01-01T00:00:00.000Z");
  // The update replaces score, reason and time but leaves the scorer columns as they were; rows
  // inserted by this route have NULL there.
  EXPECT_EQ(stored[1], "s|15|70|steered|" + at + "|prov|mod");
  EXPECT_EQ(stored[2], "s|17|70|steered|" + at + "|NULL|NULL");
  // All rows of one request share a single timestamp.
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM turn_scores WHERE scored_at = '" + at + "'"), 18);
  EXPECT_TRUE(get("/sessions/s/turn-scores").body.starts_with(R"({"scoredAt":")" + at + R"(",)"));
  // Nothing else moved: no judgment, the queued job as it was.
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM helm_judgments"), 0);
  EXPECT_EQ(jobs(), (std::vector<std::string>{"s|queued|0|0|NULL"}));
  EXPECT_TRUE(calls().empty());
}

// The model's answer is not taken as it comes: entries for turns that were not selected are
// dropped, while order and duplicates are kept.
TEST_F(TurnScoreRoutes, PostKeepsOnlySelectedTurnsInTheModelsOrder) {
  add_session("s", {{"first prompt here"}, {"second prompt here"}});  // prompts at seq 1 and 3
  // Seq 2 is an assistant turn and 99 does not exist, so both go. Seq 3 appears twice and both
  // entries stay in the response.
  answer(scores_of({{3, 10, "a"}, {2, 20, "assistant turn"}, {99, 1, "unknown"}, {3, 30, "b"}, {1, 40, "c"}}),
         verdicts_json());
  start();
  EXPECT_EQ(status_body(control("POST", "/sessions/s/turn-scores")),
            R"(200 {"scores":[{"reason":"a","score":10,"seq":3},{"reason":"b","score":30,"seq":3},{"reason":"c","score":40,"seq":1}]})");
  const auto first = rows();
  // Three entries were kept but two rows are stored: the second entry for seq 3 overwrites the
  // first, so the ledger holds 30 and not 10.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("s|1|40|c|")) << first[0];
  EXPECT_TRUE(first[1].starts_with("s|3|30|b|")) << first[1];

  // Nothing kept: an empty answer and the ledger as it was.
  answer(scores_of({{2, 20, "assistant turn"}}), verdicts_json());
  EXPECT_EQ(status_body(control("POST", "/sessions/s/turn-scores")), R"(200 {"scores":[]})");
  // The rows include scored_at, so this also shows that no timestamp was renewed.
  EXPECT_EQ(rows(), first);
}

// The order of the checks is visible to clients through the status they get, so each case here
// pins which check answers first.
TEST_F(TurnScoreRoutes, RefusalsComeBeforeTheProviderAndWriteNothing) {
  add_session("bots", {{"continue with the plan", Authorship::kAgent}, {"template text", Authorship::kTemplate}});
  add_session("human", {{"rename the flag"}, {"and update the docs"}});
  add_session("tiny", {{"k"}, {"y"}}, "2026-03-04T00:00:00.000Z", false);
  start();
  // One session with the expected status and body of each of the two routes.
  struct Case {
    std::string session;
    std::string turn_scores;
    std::string evaluate;
  };
  const std::vector<Case> cases = {
      {"nope", R"(404 {"error":"unknown or empty session 'nope'"})", R"(404 {"error":"unknown or empty session 'nope'"})"},
      // No authored human prompt: 409 here, but the pass stores nothing, so 404.
      {"bots", R"(409 {"error":"session 'bots' has no human-authored prompts to score"})",
       R"(404 {"error":"unknown or empty session 'bots'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(status_body(control("POST", "/sessions/" + c.session + "/turn-scores")), c.turn_scores);
    EXPECT_EQ(status_body(control("POST", "/sessions/" + c.session + "/evaluate")), c.evaluate);
  }
  // The evaluation pass leaves out the prompts the prefilter skips; on-demand
  // scoring does not.
  EXPECT_EQ(status_body(control("POST", "/sessions/tiny/evaluate")), R"(404 {"error":"unknown or empty session 'tiny'"})");
  // Covers all the refusals above at once: none of them may cost a provider call.
  EXPECT_EQ(provider_calls(), 0u);

  // Without a credential: turn scores read the events first, evaluation
  // touches nothing before the credential.
  ASSERT_TRUE(keys_->remove());
  EXPECT_EQ(status_body(control("POST", "/sessions/human/turn-scores")), R"(409 {"error":"model key not configured"})");
  // Even without a key an unknown session stays a 404, because the turns are looked up before the
  // model is required.
  EXPECT_EQ(status_body(control("POST", "/sessions/nope/turn-scores")), R"(404 {"error":"unknown or empty session 'nope'"})");
  // With the table gone, an evaluation that got as far as storing scores would fail with a
  // database error, so the 409 shows that the credential is checked first.
  sql("DROP TABLE turn_scores");
  EXPECT_EQ(status_body(control("POST", "/sessions/human/evaluate")), R"(409 {"error":"model key not configured"})");
  EXPECT_EQ(provider_calls(), 0u);
}

TEST_F(TurnScoreRoutes, ProviderAndOriginFailures) {
  add_session("human", {{"rename the flag"}, {"and update the docs"}});
  respond_with([](const RecordedRequest&) { return MockResponse{500, R"({"error":"overloaded"})"}; });
  start();
  // A provider's failure is 502 with the bare message on the turn-score
  // route, 500 with the display text on evaluation.
  const auto scored = control("POST", "/sessions/human/turn-scores");
  // The exact message depends on the HTTP layer, so only its start is checked, and its text is
  // reused for the evaluation below.
  EXPECT_EQ(scored.status, 502);
  EXPECT_TRUE(scored.body.starts_with(R"({"error":")")) << scored.body;
  EXPECT_FALSE(scored.body.starts_with(R"({"error":"http error: )")) << scored.body;
  const auto evaluated = control("POST", "/sessions/human/evaluate");
  EXPECT_EQ(evaluated.status, 500);
  // The opening {"error":" is 10 characters long, so substr(10) is the message onward. The
  // evaluation body must be the same message with "http error: " in front.
  EXPECT_EQ(evaluated.body, R"({"error":"http error: )" + scored.body.substr(10)) << evaluated.body;
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM turn_scores"), 0);

  // A local runtime this process has not verified.
  dadid::testing::MockHttpServer runtime;
  // The address is a valid local base URL, so what gets refused is the missing verification and
  // not a malformed address.
  set_credential({model::ModelProvider::LocalSlm, "", model::LocalRuntimeBaseUrl::parse(runtime.base_url()).value()});
  EXPECT_EQ(status_body(control("POST", "/sessions/human/turn-scores")), std::string("500 ") + kUnverified);
  EXPECT_EQ(status_body(control("POST", "/sessions/human/evaluate")), std::string("500 ") + kUnverified);
  // The refusal must come before anything is sent, so the runtime has seen no request.
  EXPECT_TRUE(runtime.requests().empty());
}

// The steps share one session and build on each other: a failed judging, a good one, another
// failure, then thin evidence. Their order matters.
TEST_F(TurnScoreRoutes, EvaluateReportsTheStoredJudgment) {
  add_session("s", {{"use the retry helper"}, {"keep the diff small"}});
  start();
  // Judging fails on a session never judged: the scores stay, no judgment.
  judging_fails(scores_for_many());
  // A failed judging is still a 200, since two turns were scored; the judgment fields are null
  // because nothing is stored to report.
  EXPECT_EQ(status_body(control("POST", "/sessions/s/evaluate")),
            R"(200 {"insufficientEvidence":null,"level":null,"rubricJudged":false,"score":null,"turnsScored":2})");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM turn_scores WHERE session_id = 's'"), 2);

  // A judged pass answers what it stored.
  answer(scores_for_many(), verdicts_json());
  const auto judged = control("POST", "/sessions/s/evaluate");
  // The level is read from the ledger and put into the expected body, which ties the answer to
  // what was stored.
  const auto level = texts("SELECT level FROM helm_judgments WHERE session_id = 's'", 1);
  ASSERT_EQ(level.size(), 1u);
  EXPECT_EQ(status_body(judged), R"(200 {"insufficientEvidence":false,"level":")" + level[0] +
                                     R"(","rubricJudged":true,"score":75,"turnsScored":2})");

  // A later failed judging still reports the earlier judgment.
  judging_fails(scores_for_many());
  // The body matches even in rubricJudged being true: the fields describe the stored judgment, not
  // whether this pass managed to judge.
  EXPECT_EQ(status_body(control("POST", "/sessions/s/evaluate")), status_body(judged));

  // Neither on-demand route spends the worker's daily call budget.
  EXPECT_TRUE(calls().empty());

  // Too little evidence: no score and no level.
  answer(scores_for_many(), nlohmann::json::parse(R"({"q1":{"verdict":"P","receipts":[{"turnIndex":1,"quote":"a"}]}})"));
  // A verdict for a single question still counts as judged, but the earlier 75 is no longer
  // reported.
  EXPECT_EQ(status_body(control("POST", "/sessions/s/evaluate")),
            R"(200 {"insufficientEvidence":true,"level":null,"rubricJudged":true,"score":null,"turnsScored":2})");
}

// The same failing write is reported by both routes, with different text around the store's
// message.
TEST_F(TurnScoreRoutes, EvaluateStoreFailuresAreTheirDisplayText) {
  add_session("s", {{"use the retry helper"}, {"keep the diff small"}});
  start();
  // Only the scores table is dropped, so events can still be read and the failure occurs at the
  // write, after scoring.
  sql("DROP TABLE turn_scores");
  const auto r = control("POST", "/sessions/s/evaluate");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"database error: upsert turn score)")) << r.body;
  const auto t = control("POST", "/sessions/s/turn-scores");
  EXPECT_EQ(t.status, 500);
  // This route puts its own step name in front of the store's message, so the phrase appears
  // twice; evaluation above gives the store's text alone.
  EXPECT_TRUE(t.body.starts_with(R"({"error":"upsert turn scores: database error: upsert turn score)")) << t.body;
  const auto g = get("/sessions/s/turn-scores");
  EXPECT_EQ(status_body(g), R"(500 {"error":"list turn scores: database error: list turn scores: no such table: turn_scores"})");
}

}  // namespace
}  // namespace dadid::daemon::http::testfix
