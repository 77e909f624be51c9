// The guidance loop over real HTTP on the built `serve`: guidance reads,
// feedback, whisper observation, ask, recap and nudge confirmation, each on
// a ledger seeded through the stores beside the running daemon.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/workflow_stage.hpp"
#include "daemon/http/ask_recap.hpp"
#include "daemon/http/deps.hpp"
#include "daemon/http/error_answers.hpp"
#include "daemon/http/guidance.hpp"
#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/http/tests/unused_ledger.hpp"
#include "daemon/whisper/observe.hpp"
#include "daemon/memory/ask_recap.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/stage_profile_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using protocol::Confidence;

// The parts of a guidance card that the tests vary; seed_cards fills in the rest. It is built by
// position, so the field order matters to the brace lists below.
struct Card {
  std::string id;
  std::string created_at;
  Confidence confidence;
};

// A running daemon and a pool of its own on the same ledger file.
class Routes : public ::testing::Test {
 protected:
  // Starts the daemon first, because the ledger path is taken from it, then opens a second pool on
  // that file. extra is handed to the daemon as configuration text, one setting per line as in
  // "control_token = ...\n". The accessors below dereference the optionals filled here, so they
  // must not be used before this has run.
  void start(const std::string& extra = {}) {
    serve_.emplace(dir_.path(), extra);
    auto pool = store::open_ledger(serve_->ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  testfix::DaemonProcess& serve() { return *serve_; }
  const store::LedgerPool& pool() const { return *pool_; }

  // Runs the text straight on the ledger, past the daemon's handlers. Tests use it for rows and
  // triggers that no route would create.
  void sql(const std::string& text) { store::testutil::exec(*pool_, text); }
  std::int64_t count(const std::string& text) { return store::testutil::query_int(*pool_, text); }
  std::vector<std::string> texts(const std::string& text) { return store::testutil::query_texts(*pool_, text); }

  // One event and its cards, stored in the order given.
  void seed_cards(const std::string& event_id, const std::vector<Card>& cards) {
    protocol::DadidEvent e;
    e.id = event_id;
    e.kind = protocol::DadidEventKind::kGitCommit;
    // One fixed time for the event itself, so the order of the cards depends on their own
    // created_at and the order of insertion.
    e.occurred_at = "2026-03-01T08:00:00.000Z";
    e.observed_at = e.occurred_at;
    e.workspace_root = "/w";
    e.repo = "app";
    e.branch = "main";
    e.summary = "work";
    // The event and its cards share one transaction. The event row goes in first because the cards
    // refer to it through event_id, and DADID_TRY leaves the lambda with the error at the first
    // insert that fails.
    auto r = pool_->with_transaction([&](store::Connection& tx) -> Result<void> {
      DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), true));
      for (const auto& c : cards) {
        protocol::Guidance g;
        g.id = c.id;
        g.event_id = event_id;
        g.created_at = c.created_at;
        // Derived from the id, so cards with different ids never share a dedupe key.
        g.dedupe_key = "dedupe-" + c.id;
        g.candidate.rule_id = "rule.test";
        g.candidate.category = "test";
        g.candidate.confidence = c.confidence;
        g.candidate.title = "card " + c.id;
        DADID_TRY(store::GuidanceStore::insert_guidance_row(tx, g, protocol::write_guidance(g)));
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // The ids of a JSON array of cards, in order.
  static std::vector<std::string> ids(const testing::RawResponse& res) {
    std::vector<std::string> out;
    // Parsing throws on a body that is not JSON, so a refusal in plain text must be sorted out by
    // status before it gets here.
    for (const auto& card : json::parse(res.body)) out.push_back(card.at("id").get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order: the pool goes first, then the daemon, then the
  // directory that holds the ledger both of them use.
  testing::TempDir dir_;
  std::optional<testfix::DaemonProcess> serve_;
  std::optional<store::LedgerPool> pool_;
};

// Pads to two digits to match the seeded ids: names("g-", {11, 2}) gives g-11 and g-02.
std::vector<std::string> names(const std::string& prefix, std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(fmt::format("{}{:02}", prefix, n));
  return out;
}

// ---- guidance ----

TEST_F(Routes, RecentGuidanceLimitAndModeTable) {
  start();
  // g-00..g-11 one second apart, confidence low, medium, high in turn; three
  // high cards of one older instant, stored a, b, c.
  std::vector<Card> cards;
  for (int i = 0; i < 12; ++i) {
    // i % 3 picks low, medium or high, so g-09 is low, g-10 is medium and g-11 is high. The
    // expected lists below follow from this.
    const Confidence c = i % 3 == 0 ? Confidence::kLow : i % 3 == 1 ? Confidence::kMedium : Confidence::kHigh;
    cards.push_back({fmt::format("g-{:02}", i), fmt::format("2026-03-01T10:00:{:02}.000Z", i), c});
  }
  seed_cards("evt-a", cards);
  // Equal timestamps expose the tie order. The recent list expects the last stored first (g-tc,
  // g-tb, g-ta), while the per-event list expects the order of storing.
  seed_cards("evt-tie", {{"g-ta", "2026-03-01T09:00:00.000Z", Confidence::kHigh},
                         {"g-tb", "2026-03-01T09:00:00.000Z", Confidence::kHigh},
                         {"g-tc", "2026-03-01T09:00:00.000Z", Confidence::kHigh}});
  // Ten cards is the answer when the limit is absent, empty or 0, although 15 are stored.
  const auto newest_ten = names("g-", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2});
  auto all = names("g-", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  for (const char* tie : {"g-tc", "g-tb", "g-ta"}) all.push_back(tie);
  // The high cards are those with i % 3 == 2, followed by the three older ties.
  auto high = names("g-", {11, 8, 5, 2});
  for (const char* tie : {"g-tc", "g-tb", "g-ta"}) high.push_back(tie);
  // Drops the low cards 0, 3, 6 and 9 and keeps medium and high.
  auto medium_up = names("g-", {11, 10, 8, 7, 5, 4, 2, 1});
  for (const char* tie : {"g-tc", "g-tb", "g-ta"}) medium_up.push_back(tie);

  const std::string bad_limit = "limit must be a non-negative integer";
  const std::string bad_mode = "mode must be one of verbose|high, balanced|medium, quiet|low";
  // A row holds either the expected cards or a refusal. An empty refusal means the request must
  // succeed.
  struct Case {
    std::string query;
    std::vector<std::string> cards;  // when 200
    std::string refusal;             // when 400
  };
  // The mode names how much is shown, not a confidence: "high" is verbose and lists everything,
  // "low" is quiet and lists just the high cards. With mode=quiet&limit=2 the answer is g-11 and
  // g-08, so the filter runs before the limit; cutting to two first would leave g-11 alone. The
  // largest 64-bit unsigned value is accepted as a limit, and one more is refused.
  const std::vector<Case> cases = {
      {"", newest_ten, ""},
      {"?limit=", newest_ten, ""},
      {"?limit=0", newest_ten, ""},
      {"?limit=%2B5", names("g-", {11, 10, 9, 8, 7}), ""},
      {"?limit=250", all, ""},
      {"?limit=18446744073709551615", all, ""},
      {"?limit=-1", {}, bad_limit},
      {"?limit=1.5", {}, bad_limit},
      {"?limit=ten", {}, bad_limit},
      {"?limit=%2B", {}, bad_limit},
      {"?limit=+5", {}, bad_limit},  // "+" decodes to a space
      {"?limit=18446744073709551616", {}, bad_limit},
      {"?limit=-1&mode=nonsense", {}, bad_limit},  // the limit is checked first
      {"?mode=HIGH&limit=100", all, ""},
      {"?mode=verbose&limit=100", all, ""},
      {"?mode=&limit=100", all, ""},
      {"?mode=quiet&limit=100", high, ""},
      {"?mode=Low&limit=100", high, ""},
      {"?mode=medium&limit=100", medium_up, ""},
      {"?mode=quiet&limit=2", names("g-", {11, 8}), ""},
      {"?mode=%20quiet", {}, bad_mode},
      {"?mode=loud", {}, bad_mode},
      {"?other=1&limit=1", names("g-", {11}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = serve().get("/guidance/recent" + c.query);
    if (!c.refusal.empty()) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, c.refusal);
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
      // A refusal is plain text, so it must not reach ids(), which parses JSON.
      continue;
    }
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(ids(res), c.cards);
  }
  // Both values would be valid alone; it is the repeated key that is refused.
  const auto twice = serve().get("/guidance/recent?limit=1&limit=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `limit`");

  // Per event: oldest first, insertion order at equal times, the record's
  // own field order; an unknown event has none.
  auto tie = serve().get("/guidance/evt-tie");
  ASSERT_EQ(tie.status, 200);
  EXPECT_EQ(ids(tie), (std::vector<std::string>{"g-ta", "g-tb", "g-tc"}));
  // Compared as text because parsing would sort the keys and lose the record's field order.
  EXPECT_TRUE(tie.body.starts_with(R"([{"id":"g-ta","eventId":"evt-tie","createdAt":"2026-03-01T09:00:00.000Z",)"))
      << tie.body;
  // The default of ten belongs to the recent list. Here all twelve cards of the event come back.
  EXPECT_EQ(ids(serve().get("/guidance/evt-a")).size(), 12u);
  const auto none = serve().get("/guidance/evt-none");
  EXPECT_EQ(none.status, 200);
  // An unknown event is an empty list with status 200, not a 404.
  EXPECT_EQ(none.body, "[]");
  EXPECT_EQ(serve().get("/guidance/recent", "wrong").status, 401);
}

// Puts five high cards behind 150 newer low ones. The quiet filter is applied to the 100 newest
// cards, so it finds nothing even though matching cards exist further back.
TEST_F(Routes, QuietModeLooksOnlyAtTheHundredNewestCards) {
  start();
  std::vector<Card> old_high;
  // An hour older than the low cards, which puts them outside the newest hundred whatever their
  // order among themselves.
  for (int i = 0; i < 5; ++i) old_high.push_back({fmt::format("h-{}", i), "2026-03-01T09:00:00.000Z", Confidence::kHigh});
  seed_cards("evt-old", old_high);
  std::vector<Card> low;
  for (int i = 0; i < 150; ++i) {
    // Spreads the cards one second apart across minutes: i = 149 is 10:02:29.
    low.push_back({fmt::format("l-{:03}", i), fmt::format("2026-03-01T10:{:02}:{:02}.000Z", i / 60, i % 60),
                   Confidence::kLow});
  }
  seed_cards("evt-new", low);

  const auto quiet = serve().get("/guidance/recent?mode=quiet&limit=100");
  ASSERT_EQ(quiet.status, 200);
  // A filter over the whole table would list the five h- cards here.
  EXPECT_EQ(quiet.body, "[]");
  const auto verbose = serve().get("/guidance/recent?limit=250");
  ASSERT_EQ(verbose.status, 200);
  const auto listed = ids(verbose);
  // A limit of 250 is cut to 100, so the list runs from l-149 down to l-050 and the 50 oldest low
  // cards stay out.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front(), "l-149");
  EXPECT_EQ(listed.back(), "l-050");
}

// ---- feedback ----

TEST_F(Routes, FeedbackIsStoredWithItsChainedAuditRowOrNotAtAll) {
  start();
  seed_cards("evt-a", {{"g-1", "2026-03-01T10:00:00.000Z", Confidence::kHigh}});
  // The newest hash before any feedback. It may be empty if nothing has been audited yet, in which
  // case the new row must have no predecessor.
  const auto head = texts("SELECT record_hash FROM audit ORDER BY sequence DESC LIMIT 1");
  // Sends the keys out of order and with an unknown one. The answer must have the record's own
  // order and leave "extra" out, which shows that it is written from the parsed record and not
  // echoed.
  const std::string feedback =
      R"({"reason":"done already","createdAt":"2026-03-01T10:00:05.000Z","label":"already_done","guidanceId":"g-1","id":"fb-1","extra":1})";
  auto res = serve().post("/feedback", feedback);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body,
            R"({"id":"fb-1","guidanceId":"g-1","label":"already_done","createdAt":"2026-03-01T10:00:05.000Z",)"
            R"("reason":"done already"})");
  // Joins the columns into one string, so a single comparison covers the whole row.
  EXPECT_EQ(texts("SELECT id || '|' || guidance_id || '|' || label || '|' || created_at || '|' || reason FROM feedback"),
            std::vector<std::string>{"fb-1|g-1|already_done|2026-03-01T10:00:05.000Z|done already"});

  // The audit row is found through target_id, which holds the id of the feedback and not that of
  // the card.
  const auto rows = texts("SELECT raw_json FROM audit WHERE target_id = 'fb-1'");
  ASSERT_EQ(rows.size(), 1u);
  auto audit = store::read_audit_json(rows[0]);
  ASSERT_TRUE(audit.has_value()) << audit.error().display();
  EXPECT_EQ(audit->actor, "system");
  EXPECT_EQ(audit->action, protocol::AuditAction::kFeedbackRecorded);
  EXPECT_EQ(audit->target_id, "fb-1");
  // 36 characters are the four of "aud_" plus 32 hexadecimal digits.
  ASSERT_EQ(audit->id.size(), 36u);
  EXPECT_TRUE(audit->id.starts_with("aud_"));
  // The search starts at position 4 because the prefix itself contains letters outside the
  // hexadecimal digits.
  EXPECT_EQ(audit->id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << audit->id;
  EXPECT_TRUE(audit->evidence.empty());
  EXPECT_FALSE(audit->workspace_id.has_value());
  EXPECT_FALSE(audit->detail.has_value());
  // Ties the new row to the head read before the post. Any other audit row written in between
  // would break this comparison.
  EXPECT_EQ(audit->prev_record_hash, head.empty() ? std::nullopt : std::optional<std::string>(head[0]));
  EXPECT_TRUE(audit->occurred_at.ends_with("Z"));
  // Another verdict on the same card chains onto the first one's row.
  res = serve().post("/feedback",
                     R"({"id":"fb-1b","guidanceId":"g-1","label":"wrong","createdAt":"2026-03-01T12:00:05+02:00"})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The +02:00 offset comes back as it was sent; the time is not converted to UTC.
  EXPECT_EQ(res.body, R"({"id":"fb-1b","guidanceId":"g-1","label":"wrong","createdAt":"2026-03-01T12:00:05+02:00"})");
  const auto second = texts("SELECT raw_json FROM audit WHERE target_id = 'fb-1b'");
  ASSERT_EQ(second.size(), 1u);
  // The second row's predecessor is the first row's own hash, so the two posts form adjacent
  // links.
  EXPECT_EQ(store::read_audit_json(second[0])->prev_record_hash, std::optional<std::string>(audit->record_hash));

  // A repeated id and an unknown card fail on the ledger's keys and leave
  // neither row behind.
  const auto audits = count("SELECT COUNT(*) FROM audit");
  // The same body again, so the id collides with the stored fb-1.
  res = serve().post("/feedback", feedback);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal: database error: insert feedback: UNIQUE constraint failed: feedback.id");
  res = serve().post("/feedback",
                     R"({"id":"fb-2","guidanceId":"g-none","label":"wrong","createdAt":"2026-03-01T10:00:06.000Z"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal: database error: insert feedback: FOREIGN KEY constraint failed");
  // The two accepted verdicts, fb-1 and fb-1b. The audit count below must also be unchanged, which
  // shows that a failed feedback insert leaves no audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audits);

  // The record refuses a body before the handler runs.
  res = serve().post("/feedback", R"({"id":"fb-3","guidanceId":"g-1","label":"meh","createdAt":"t"})");
  EXPECT_EQ(res.status, 422);
  // Just the prefix is compared, because the rest is the parser's own wording for the unknown
  // label.
  EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << res.body;
  res = serve().post("/feedback", R"({"id":"fb-3","guidanceId":"g-1","createdAt":"t"})");
  EXPECT_EQ(res.status, 422);
  // This body also has a createdAt that is no timestamp, yet the missing label is what gets
  // reported.
  EXPECT_NE(res.body.find("missing field `label`"), std::string::npos) << res.body;

  // Recomputed at the end, so the chain is checked after both successful and failed writes.
  auto verdict = store::AuditStore(pool()).verify_chain();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->intact);
}

// Sends bodies that are valid except for createdAt and expects a 422 that names the field and the
// reason. The counts at the end show that neither table was touched.
TEST_F(Routes, FeedbackWhoseCreatedAtIsNotATimestampIsRefusedAndNothingIsWritten) {
  start();
  // The card exists, so an unknown guidanceId cannot be the cause of a refusal.
  seed_cards("evt-a", {{"g-1", "2026-03-01T10:00:00.000Z", Confidence::kHigh}});
  const auto audits = count("SELECT COUNT(*) FROM audit");
  const std::string refused = "Failed to deserialize the JSON body into the target type: createdAt: ";
  // Pairs each text with its reason. A bare date stops too early, month 13 is well formed but out
  // of range, and a full timestamp with text after it is refused for the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "input contains invalid characters"},
      {"", "premature end of input"},
      {"2026-03-01", "premature end of input"},
      {"March 1st 2026", "input contains invalid characters"},
      {"2026-13-01T10:00:00Z", "input is out of range"},
      {"2026-03-01T10:00:00.000Z and more", "trailing input"},
  };
  for (const auto& [created_at, why] : cases) {
    SCOPED_TRACE(created_at);
    // Built as json so that the text under test is quoted properly, the empty one included.
    const json body = {{"id", "fb-1"}, {"guidanceId", "g-1"}, {"label", "wrong"}, {"createdAt", created_at}};
    const auto res = serve().post("/feedback", body.dump());
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, refused + why);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audits);
}

// ---- whisper observation, ask and recap ----

namespace memory_reads {

// Sets the id, content and time; provenance stays unset unless a test adds it.
protocol::MemoryAtom atom(const std::string& id, const std::string& content) {
  protocol::MemoryAtom a;
  a.id = id;
  a.content = content;
  a.created_at = "2026-03-01T10:00:00.000Z";
  return a;
}

// Tells a missing user from a null one: leaving the argument out drops the key, while
// json(nullptr) sends "user_id": null. Taking json also lets a test send the empty string as a
// user.
std::string observe(const std::string& context, const std::string& query, const std::optional<json>& user = {}) {
  json body = {{"context", context}, {"query", query}};
  if (user) body["user_id"] = *user;
  return body.dump();
}

}  // namespace memory_reads

// Runs the route tests against the sqlite memory back end, with helpers that write memories and
// thresholds to the ledger beside the daemon.
class MemoryRoutes : public Routes {
 protected:
  // The daemon is already running when a test body begins, so these tests do not call start()
  // themselves.
  void SetUp() override { start("memory_backend = \"sqlite\"\n"); }
  // Ingests through a provider on the test's own pool, so the daemon has to find the memory in the
  // shared ledger file.
  void remember(const protocol::MemoryAtom& a) {
    auto r = memory::SqliteMemoryProvider(pool()).ingest(a);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The value is put into the statement unquoted, so "0.75" is stored as a number. A threshold
  // that is text needs its own statement.
  void threshold(const std::string& user, const std::string& value) {
    sql(fmt::format("INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) VALUES ('{}', "
                    "'prior_solution', {}, 't')",
                    user, value));
  }
  // The candidate ids of an observation's answer.
  std::vector<std::string> shown(const std::string& body) {
    const auto res = serve().post("/whisper/observe", body);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The check below
    // then returns early, so an error text is never parsed as JSON.
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    if (res.status != 200) return out;
    const json answer = json::parse(res.body);
    for (const auto& e : answer.at("shown")) out.push_back(e.at("candidate").at("id"));
    return out;
  }
};

// Keeps one memory and varies the context and the user. The query has to find the memory first;
// then the score from the context is held against the user's threshold.
TEST_F(MemoryRoutes, WhisperObservationGatesOnTheSimilarityAndTheUsersThreshold) {
  using memory_reads::observe;
  // Six distinct words, so the similarities in the table can be counted by hand.
  remember(memory_reads::atom("m-six", "alpha beta gamma delta epsilon zeta"));
  const std::vector<std::string> six = {"whisper_prior_m-six"};
  const std::vector<std::string> none;

  // Heuristic scorer, default 0.6: shown exactly from a similarity of 5/6.
  struct Case {
    std::string context;
    std::vector<std::string> shown;
  };
  // The fractions are shared words over distinct words in both texts. Adding "omega" keeps five
  // shared but makes seven distinct, and 5/7 is about 0.71, below the 5/6 (about 0.83) that is
  // needed.
  for (const auto& c : std::vector<Case>{{"alpha beta gamma delta epsilon zeta", six},
                                         {"alpha beta gamma delta epsilon", six},          // 5/6
                                         {"alpha beta gamma delta epsilon omega", none},   // 5/7
                                         {"alpha beta gamma delta", none},                 // 4/6
                                         {"nothing alike", none}}) {
    SCOPED_TRACE(c.context);
    // The query stays "zeta", so the memory is found for every row and the context alone decides.
    EXPECT_EQ(shown(observe(c.context, "zeta")), c.shown);
  }

  // The answer in full: generic values, keys sorted.
  auto res = serve().post("/whisper/observe", observe("alpha beta gamma delta epsilon zeta", "zeta"));
  // The whole text is compared, which fixes the key order and the number format. Identical texts
  // score 0.7 against the default threshold of 0.6.
  EXPECT_EQ(res.body,
            R"({"shown":[{"candidate":{"contextSummary":"alpha beta gamma delta epsilon zeta",)"
            R"("depthContent":"Situation: your context matches a prior session. Implication: the resolution may )"
            R"(apply. Action: open the cited memory. Memory: alpha beta gamma delta epsilon zeta",)"
            R"("evidenceRefs":["m-six"],"id":"whisper_prior_m-six","memoryIds":["m-six"],)"
            R"("oneLine":"A teammate solved something similar: alpha beta gamma delta epsilon zeta",)"
            R"("signalClass":"prior_solution"},"decision":{"candidateId":"whisper_prior_m-six",)"
            R"("reason":"score >= threshold","score":0.7,"show":true,"suppressedForTraining":false,)"
            R"("threshold":0.6}}]})");
  EXPECT_EQ(res.header("content-type"), "application/json");

  // Whose threshold: a missing or null user is "local", "" is a user of its
  // own. Local's 0.75 keeps even a perfect match (0.7) back; 0 shows all.
  threshold("local", "0.75");
  threshold("", "0");
  threshold("zero", "0.0");
  const std::string perfect = "alpha beta gamma delta epsilon zeta";
  // No user at all falls back to "local", whose 0.75 is above the 0.7 of a perfect match.
  EXPECT_EQ(shown(observe(perfect, "zeta")), none);
  EXPECT_EQ(shown(observe(perfect, "zeta", json(nullptr))), none);
  EXPECT_EQ(shown(observe(perfect, "zeta", json("local"))), none);
  // The empty user has a row with 0, so even a score without any overlap passes. Had it been
  // treated as "local", nothing would be shown.
  EXPECT_EQ(shown(observe("nothing alike", "zeta", json(""))), six);
  EXPECT_EQ(shown(observe("nothing alike", "zeta", json("zero"))), six);
  // "someone" has no row and gets the default of 0.6, not local's 0.75: the unrelated context is
  // held back and the perfect one below is shown.
  EXPECT_EQ(shown(observe("nothing alike", "zeta", json("someone"))), none);
  EXPECT_EQ(shown(observe(perfect, "zeta", json("someone"))), six);

  // A threshold that is not a number abandons the request.
  sql("INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) "
      "VALUES ('broken', 'prior_solution', 'x', 't')");
  res = serve().post("/whisper/observe", observe(perfect, "zeta", json("broken")));
  EXPECT_EQ(res.status, 500);
  // The message leads with the step that failed, then the kind of error and its detail.
  EXPECT_EQ(res.body, "internal: threshold lookup: database error: threshold get: stored threshold is not a number");
  // Nothing found needs no threshold.
  EXPECT_EQ(shown(observe(perfect, "unmatched", json("broken"))), none);

  // The record refuses a body without a query, or a user that is no string.
  res = serve().post("/whisper/observe", R"({"context":"c"})");
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("missing field `query`"), std::string::npos) << res.body;
  // A number as the user is refused while reading the body, unlike null, which is accepted above.
  EXPECT_EQ(serve().post("/whisper/observe", R"({"context":"c","query":"q","user_id":7})").status, 422);
}

// Uses letters of two bytes so that a cut by bytes and a cut by code points give different
// results. Two memories match, which lets the test compare their decisions.
TEST_F(MemoryRoutes, WhisperCandidatesCutInCodePointsAndShareOneDecision) {
  // 130 two-byte letters as context; contents longer than 100 letters.
  std::string context;
  // 130 letters are 260 bytes. The summary is expected to keep 120 letters, which is 240 bytes.
  for (int i = 0; i < 130; ++i) context += "é";
  std::string long_content = "kappa ";
  // "kappa " and 120 letters make 126 code points, over the 100 that the one-line text keeps.
  for (int i = 0; i < 120; ++i) long_content += "ü";
  remember(memory_reads::atom("m-a", long_content));
  remember(memory_reads::atom("m-b", "kappa lambda"));
  // The context shares no word with either memory, so the threshold of 0 is what lets both
  // through.
  threshold("zero", "0");

  const auto res = serve().post("/whisper/observe", memory_reads::observe(context, "kappa", json("zero")));
  ASSERT_EQ(res.status, 200) << res.body;
  const auto shown = json::parse(res.body).at("shown");
  ASSERT_EQ(shown.size(), 2u);
  std::string summary;
  for (int i = 0; i < 120; ++i) summary += "é";
  // The features are per request: the decisions differ only in the id.
  auto first = shown[0]["decision"];
  // The id is the one part of a decision that may differ, so it is removed from both sides before
  // they are compared.
  first.erase("candidateId");
  for (const auto& entry : shown) {
    EXPECT_EQ(entry["candidate"]["contextSummary"], summary);
    auto decision = entry["decision"];
    EXPECT_EQ(decision["candidateId"], entry["candidate"]["id"]);
    decision.erase("candidateId");
    EXPECT_EQ(decision, first);
    EXPECT_EQ(decision["show"], true);
    EXPECT_EQ(decision["reason"], "score >= threshold");
    EXPECT_EQ(decision["suppressedForTraining"], false);
  }
  for (const auto& entry : shown) {
    // The order of the two candidates is not assumed, so the long one is looked up by its id.
    if (entry["candidate"]["id"] != "whisper_prior_m-a") continue;
    std::string cut = "kappa ";
    // Six code points for "kappa " and 94 letters make 100.
    for (int i = 0; i < 94; ++i) cut += "ü";
    EXPECT_EQ(entry["candidate"]["oneLine"], "A teammate solved something similar: " + cut);
    // The cut applies to the one-line text; the depth text ends with the full content.
    EXPECT_TRUE(entry["candidate"]["depthContent"].get<std::string>().ends_with("Memory: " + long_content));
  }
}

// Stores seven memories that match the query and expects five answers. The hits are then checked
// for their keys and for provenance.
TEST_F(MemoryRoutes, AskGivesAtMostFiveHitsWithEveryKey) {
  for (int i = 0; i < 7; ++i) {
    auto a = memory_reads::atom(fmt::format("m-{}", i), fmt::format("release checklist item {}", i));
    // Just m-0 gets a provenance, so both the filled and the null form can be told apart by id.
    if (i == 0) a.provenance = protocol::MemoryProvenance{{"sess-1"}, std::string("capture")};
    remember(a);
  }
  // The unknown key "other" is ignored, while a body without "query" is refused further down.
  auto res = serve().post("/ask", R"({"query":"checklist","other":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = json::parse(res.body);
  EXPECT_EQ(answer["query"], "checklist");
  ASSERT_EQ(answer["answers"].size(), 5u);
  for (const auto& entry : answer["answers"]) {
    // Four keys: content, memoryId, provenance and score.
    EXPECT_EQ(entry.size(), 4u) << entry.dump();
    EXPECT_TRUE(entry["score"].is_number());
    EXPECT_TRUE(entry["memoryId"].is_string());
  }
  // Stops before the item number, because the test does not fix which memory ranks first.
  EXPECT_TRUE(res.body.starts_with(R"({"answers":[{"content":"release checklist item )")) << res.body;

  // A hit without provenance keeps the key as null.
  res = serve().post("/ask", R"({"query":"item 3"})");
  ASSERT_EQ(res.status, 200);
  const auto hit = json::parse(res.body)["answers"];
  // Without this, an empty answer would skip the loop below and the test would pass without
  // checking anything.
  ASSERT_FALSE(hit.empty());
  for (const auto& entry : hit) {
    if (entry["memoryId"] == "m-0") EXPECT_EQ(entry["provenance"], json::parse(R"({"origin":"capture","sessionIds":["sess-1"]})"));
    else EXPECT_TRUE(entry["provenance"].is_null());
  }

  res = serve().post("/ask", R"({"question":"x"})");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(serve().post("/ask", R"({"query":5})").status, 422);
}

TEST_F(Routes, StubMemoryAsksAndObservesNothingAndRecapFiltersByScope) {
  start();  // the stub memory back end
  auto res = serve().post("/ask", R"({"query":"anything"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"answers":[],"query":"anything"})");
  res = serve().post("/whisper/observe", memory_reads::observe("context", "anything"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"shown":[]})");

  // Empty: no profiles yet, and a bad scope is refused first all the same.
  EXPECT_EQ(serve().get("/recap").body, R"({"recaps":[]})");
  // The capital letter is enough for a refusal, since the scope is compared exactly.
  EXPECT_EQ(serve().get("/recap?scope=Team").status, 400);

  // Both review gates are unmet, so the recap must list the two of them as open.
  protocol::WorkflowStageProfile local;
  local.id = "p-local";
  local.developer_id = "dev";
  local.project = "alpha";
  local.stage = protocol::WorkflowStage::kPlan;
  local.spec_review_gate = protocol::GateStatus::kUnmet;
  local.plan_review_gate = protocol::GateStatus::kUnmet;
  local.last_activity_summary = "wrote the plan";
  local.visibility = protocol::ProfileVisibility::kLocal;
  local.updated_at = "2026-03-01T10:00:00.000Z";
  // Starts as a copy and replaces every field set above except developer_id.
  protocol::WorkflowStageProfile team = local;
  team.id = "p-team";
  team.project = "beta";
  team.stage = protocol::WorkflowStage::kExecute;
  // An unknown gate counts as open, just like an unmet one. The met plan gate is left out, so
  // openGates is ["spec_review"].
  team.spec_review_gate = protocol::GateStatus::kUnknown;
  team.plan_review_gate = protocol::GateStatus::kMet;
  team.last_activity_summary = "merged";
  team.visibility = protocol::ProfileVisibility::kTeam;
  team.updated_at = "2026-03-02T10:00:00.000Z";
  for (const auto& p : {local, team}) {
    auto r = store::WorkflowStageProfileStore(pool()).upsert(p);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  const std::string team_recap =
      R"({"lastActivitySummary":"merged","openGates":["spec_review"],"stage":"execute","subject":"beta",)"
      R"("updatedAt":"2026-03-02T10:00:00.000Z"})";
  const std::string local_recap =
      R"({"lastActivitySummary":"wrote the plan","openGates":["spec_review","plan_review"],"stage":"plan",)"
      R"("subject":"alpha","updatedAt":"2026-03-01T10:00:00.000Z"})";
  // An absent, empty or "local" scope lists both profiles, the team one included, and an unknown
  // key changes nothing. The team recap comes first and has the later updatedAt.
  for (const char* query : {"", "?scope=", "?scope=local", "?other=x"}) {
    SCOPED_TRACE(query);
    res = serve().get(std::string("/recap") + query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"recaps":[)" + team_recap + "," + local_recap + "]}");
  }
  res = serve().get("/recap?scope=team");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"recaps":[)" + team_recap + "]}");
  // Case, a trailing space and an unknown word are refused instead of falling back to the default
  // scope.
  for (const char* bad : {"?scope=Team", "?scope=team%20", "?scope=all"}) {
    SCOPED_TRACE(bad);
    res = serve().get(std::string("/recap") + bad);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "scope must be 'local' or 'team'");
  }
  EXPECT_EQ(serve().get("/recap?scope=team&scope=local").body,
            "Failed to deserialize query string: duplicate field `scope`");
}

// What no back end of `serve` produces, driven on the handlers themselves:
// hits without id or score, and a state missing its memory or pipeline.
class ScriptedMemory final : public memory::MemoryProvider {
 public:
  // Returned as they are by both lookups. The query, seeds and limit are ignored, so a test sees
  // exactly what it put in.
  std::vector<protocol::MemoryHit> hits;
  std::optional<DaemonError> search_error;
  memory::ProviderCapabilities capabilities() const override { return {"scripted"}; }
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent&, memory::Seeds) const override {
    return hits;
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view, memory::Seeds, std::uint64_t) const override {
    // A set error wins over the hits.
    if (search_error) return fail(*search_error);
    return hits;
  }
  // Ingest and delete answer with an error, so a handler that came to depend on them would fail
  // visibly.
  Result<void> ingest(const protocol::MemoryAtom&) const override { return fail(DaemonError::unsupported("ingest")); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view) const override {
    return std::optional<protocol::MemoryAtom>{};
  }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t) const override {
    return std::vector<protocol::MemoryAtom>{};
  }
  Result<void> delete_(std::string_view) const override { return fail(DaemonError::unsupported("delete")); }
};

// Calls the handlers directly with prepared dependencies, without a daemon. The first half covers
// hits with missing parts, the second a memory search that fails.
TEST(GuidanceHandlers, MissingPartsOfAHitAreNullAndFailingComponentsAnswer500) {
  auto scripted = std::make_shared<ScriptedMemory>();
  // One hit has neither id nor score, the other has a score that is not a number. JSON has no NaN,
  // so both scores must come out as null.
  scripted->hits = {{std::nullopt, "anonymous", std::nullopt, std::nullopt},
                    {"m-nan", "not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  const auto bare = testfix::state_with_unused_ledger("tok");
  // A default request is enough, because the query comes in the already parsed body passed beside
  // it.
  net::server::Request req;

  memory::AskRequest ask{"q"};
  auto answer = memory::ask(memory::AskDeps{scripted}, req, ask);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text,
            R"({"answers":[{"content":"anonymous","memoryId":null,"provenance":null,"score":null},)"
            R"({"content":"not a number","memoryId":"m-nan","provenance":null,"score":null}],"query":"q"})");
  // The stub memory back end finds nothing.
  answer = memory::ask(Deps::from(bare).ask, req, ask);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, R"({"answers":[],"query":"q"})");

  whisper::ObserveWhisperRequest observe{"c", "q", std::nullopt};
  // A second instance, so that the error does not affect the one used for the asks above.
  auto failing = std::make_shared<ScriptedMemory>();
  failing->search_error = DaemonError::network("memory service unreachable");
  const whisper::ObserveDeps observe_deps{failing, std::make_shared<const whisper::HeuristicScorer>(), bare.ledger};
  auto observed = whisper::observe(observe_deps, req, observe);
  // A failing memory search is the observation's failure, its step first.
  ASSERT_FALSE(observed.has_value());
  // The handler returns an error value; turning it into a response is a separate step, done here
  // by hand as there is no server.
  const auto response = error_response(ErrorForm::kInternalPayload, observed.error());
  EXPECT_EQ(response.status, 500);
  // "internal: " comes first, then the failed step, then the error's own text.
  EXPECT_EQ(response.body, "internal: memory search: network error: memory service unreachable");
}

// ---- nudge confirmation ----

TEST_F(Routes, NudgeConfirmationsSpendTheBudgetOfTheNudgesOwnDay) {
  // Confirmations use a token of their own, "ctl", which is passed explicitly below.
  start("control_token = \"ctl\"\n");
  const store::NudgeBudgetStore nudges(pool());
  // Four nudges fall on one day, one more than its budget of three. n-prev and n-fail have days of
  // their own, so their effect can be read from a separate budget row.
  for (const auto& [id, day, pattern] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"n1", "2026-03-01", "p1"}, {"n2", "2026-03-01", "p2"}, {"n3", "2026-03-01", "p3"},
           {"n4", "2026-03-01", "p4"}, {"n-prev", "2026-02-28", "late"}, {"n-fail", "2026-03-02", "pf"}}) {
    ASSERT_TRUE(nudges.record_emitted(id, day, pattern, day + "T23:59:00.000Z").has_value());
  }
  const auto confirm = [&](const std::string& id) {
    return serve().post("/nudge/shown", json{{"nudgeId", id}}.dump(), "ctl");
  };
  const auto budget = [&](const std::string& day) {
    // COALESCE keeps the row readable when last_pattern is null, since joining a null with ||
    // would make the whole string null.
    return texts(fmt::format("SELECT fired || '|' || COALESCE(last_pattern, '-') || '|' || updated_at FROM "
                             "nudge_budget WHERE local_day = '{}'",
                             day));
  };

  for (const char* id : {"n1", "n2", "n3"}) {
    const auto res = confirm(id);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"recorded":true})");
  }
  const auto full = budget("2026-03-01");
  ASSERT_EQ(full.size(), 1u);
  // Three spent, and the last pattern is that of n3. The time after the last bar is left open.
  EXPECT_TRUE(full[0].starts_with("3|p3|")) << full[0];
  EXPECT_EQ(confirm("n4").body, R"({"recorded":false})");
  EXPECT_EQ(budget("2026-03-01"), full);  // a refused spend changes nothing
  // The refused nudge is still marked as confirmed, with recorded = 0. That stored answer is what
  // a repeat gets back.
  EXPECT_EQ(texts("SELECT recorded FROM nudge_events WHERE id = 'n4' AND confirmed_at IS NOT NULL"),
            std::vector<std::string>{"0"});

  // Again: the first answer stands and nothing is written.
  const auto marks = texts("SELECT id || '|' || confirmed_at FROM nudge_events ORDER BY id");
  // Still true although the day's budget is now full, so a repeat does not go through the budget
  // again.
  EXPECT_EQ(confirm("n1").body, R"({"recorded":true})");
  EXPECT_EQ(confirm("n4").body, R"({"recorded":false})");
  EXPECT_EQ(texts("SELECT id || '|' || confirmed_at FROM nudge_events ORDER BY id"), marks);
  EXPECT_EQ(budget("2026-03-01"), full);

  // A nudge of the day before spends that day's budget.
  EXPECT_EQ(confirm("n-prev").body, R"({"recorded":true})");
  const auto previous = budget("2026-02-28");
  ASSERT_EQ(previous.size(), 1u);
  // One spent on 2026-02-28, even though the following day is used up.
  EXPECT_TRUE(previous[0].starts_with("1|late|")) << previous[0];

  // Unknown ids, the empty one included, are refused and write nothing.
  for (const char* id : {"", "nope"}) {
    const auto res = confirm(id);
    EXPECT_EQ(res.status, 400);
    // The id is appended as sent, so for the empty one the message ends after the colon and space.
    EXPECT_EQ(res.body, std::string("bad request: unknown nudge id: ") + id);
  }
  // A missing or non-string id fails while the body is read and gives 422, whereas a well-formed
  // but unknown id gives 400.
  EXPECT_EQ(serve().post("/nudge/shown", "{}", "ctl").status, 422);
  EXPECT_EQ(serve().post("/nudge/shown", R"({"nudgeId":3})", "ctl").status, 422);
  // The same nudge succeeds with the control token, so the 401 below comes from the token alone.
  EXPECT_EQ(confirm("n1").status, 200);
  EXPECT_EQ(serve().post("/nudge/shown", R"({"nudgeId":"n1"})").status, 401);  // the bearer token is not enough

  // A failing step rolls the whole confirmation back: no budget row, the
  // nudge still unconfirmed, and a later confirmation succeeds.
  sql("CREATE TRIGGER fail_mark BEFORE UPDATE OF confirmed_at ON nudge_events WHEN NEW.id = 'n-fail' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  // The trigger fires when confirmed_at is set for this one id, which forces the failure inside
  // the confirmation.
  auto res = confirm("n-fail");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal: nudge shown: database error: confirm nudge n-fail: mark confirmed: forced failure");
  EXPECT_TRUE(budget("2026-03-02").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events WHERE id = 'n-fail' AND confirmed_at IS NULL"), 1);
  // With the trigger gone, the same id must go through and create its budget row, which shows that
  // the failed attempt left nothing in the way.
  sql("DROP TRIGGER fail_mark");
  EXPECT_EQ(confirm("n-fail").body, R"({"recorded":true})");
  ASSERT_EQ(budget("2026-03-02").size(), 1u);
}

}  // namespace
}  // namespace dadid::daemon::http
