// The merge guard's seven routes over real HTTP against the built `serve`
// (control token "ctl"), checking after each request the ledger's rows, the
// audit rows (actor, action, target) and the audit chain. Events of earlier
// history are written straight into the daemon's ledger file, so a test can
// place a row the public intake would refuse (a review marker, a merge that
// carries evidence, JSON that does not decode). The 300-second window
// boundary and the races are in daemon/pipeline/tests/merge_guard_test.cpp,
// where the clock is the caller's.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dadid_testing/raw_http.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http/server.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/time/time.hpp"
#include "daemon_process.hpp"
#include "unused_ledger.hpp"

namespace dadid::daemon::http {
namespace {

using protocol::DadidEventKind;
using testfix::DaemonProcess;
using testing::RawResponse;

// Evaluation bodies are compared byte for byte, so this wording must match the daemon's exactly.
// It holds no character that JSON would escape, which lets evaluation_answer put it between quotes
// as it stands.
constexpr std::string_view kReason = "No code-review evidence bound to this merge since the previous merge.";
// Only this prefix is compared exactly. The decoder's own text after it is checked by substring,
// so its details may vary.
constexpr std::string_view kRefusedBody = "Failed to deserialize the JSON body into the target type: ";

// One event of earlier history, placed relative to the test's clock.
struct Seed {
  DadidEventKind kind = DadidEventKind::kGitCommit;
  // Negative is the past and positive the future: -60 is a minute ago, 3600 an hour ahead.
  int offset_secs = -60;
  std::string summary = "work";
  std::map<std::string, std::string> meta;
  bool unreadable = false;  // raw_json that does not decode
};

// The default summary "work" holds no review phrase, so such a commit is history that the scan
// must pass over.
Seed commit(int offset, std::string summary = "work") {
  return {DadidEventKind::kGitCommit, offset, std::move(summary)};
}
Seed merge(int offset) { return {DadidEventKind::kGitMerge, offset, "merge"}; }
// The summary is left empty so that the metadata alone can count as evidence. The number is taken
// as text, which lets a case store an unusual spelling such as "+7".
Seed marker(int offset, std::string pr) {
  return {DadidEventKind::kManual,
          offset,
          "",
          {{"prNumber", std::move(pr)}, {"reviewSource", "explicit_marker"}, {"reviewStatus", "complete"}}};
}

// The reason is null for "allow" alone; "warn" and "block" share kReason. The key order is part of
// the expectation, because callers compare whole bodies as text. The doubled braces are fmt's
// escape for a literal brace.
std::string evaluation_answer(std::string_view action, std::string_view mode) {
  return fmt::format(R"({{"action":"{}","mode":"{}","reason":{}}})", action, mode,
                     action == "allow" ? std::string("null") : fmt::format("\"{}\"", kReason));
}

// Arguments are pasted in without JSON escaping, so they must hold no quote or backslash.
std::string query_body(const std::string& root, const std::string& repo, std::optional<std::int64_t> pr,
                       const std::string& kind = "git_merge") {
  std::string body = fmt::format(R"({{"workspaceRoot":"{}","repo":"{}","agent":"claude_code","sessionId":"s1",)"
                                 R"("commandKind":"{}")",
                                 root, repo, kind);
  // An absent number leaves the key out altogether instead of sending null; 7 adds ,"prNumber":7
  // before the closing brace.
  if (pr) body += fmt::format(R"(,"prNumber":{})", *pr);
  return body + "}";
}

// Integer division numbers the 300-second windows: Unix seconds 900 to 1199 all give 3, and 1200
// gives 4. The instant must parse, as the result is dereferenced unchecked.
std::int64_t window_of(const std::string& instant) { return *time::unix_secs_of(instant) / 300; }

class MergeGuardRoutes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test begins with its own directory,
  // daemon and empty ledger.
  void SetUp() override { start("control_token = \"ctl\"\n"); }

  // The daemon has to come first, since it supplies the ledger path that the pool opens. From then
  // on the test and the daemon process work on the same database file through separate
  // connections.
  void start(const std::string& extra_config) {
    daemon_.emplace(dir_.path(), extra_config);
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
  }

  RawResponse get(const std::string& target) { return daemon_->get(target); }
  // The token is a parameter so that a test can also present one that the control routes refuse.
  RawResponse put_mode(const std::string& body, const std::string& token = "ctl") {
    return daemon_->send("PUT", "/settings/merge-guard", body, token);
  }
  RawResponse evaluate(const std::string& body) { return daemon_->post("/guard/review-before-merge", body); }
  RawResponse control_post(const std::string& target, const std::string& body) {
    return daemon_->post(target, body, "ctl");
  }
  // The change goes through the route, so it adds a mode change row and an audit row; callers that
  // compare audit counts must take their baseline afterwards. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void set_mode(const std::string& mode) {
    const auto r = put_mode(fmt::format(R"({{"mode":"{}"}})", mode));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Reads the ledger itself rather than a route, so the assertions see what was stored and not
  // just what was answered.
  std::int64_t count(const std::string& sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    return store::testutil::query_int(**conn, sql);
  }
  // Callers join the columns of a row with || so that one string comparison covers them all. In
  // SQL a NULL operand makes the whole joined text NULL, hence the IFNULL around a pull request
  // number that may be missing.
  std::vector<std::string> texts(const std::string& sql) {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    return store::testutil::query_texts(**conn, sql);
  }
  // Statements run here bypass the daemon, so they can store values that its routes would refuse.
  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    store::testutil::exec(**conn, sql);
  }
  // "actor action target" of the newest audit row.
  std::string newest_audit() {
    auto rows = texts("SELECT actor || ' ' || action || ' ' || target_id FROM audit ORDER BY sequence DESC LIMIT 1");
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  std::int64_t audits() { return count("SELECT COUNT(*) FROM audit"); }
  void expect_chain_intact() {
    // An intact verdict alone could cover just part of the table, so the number of verified
    // records is also held against the row count.
    auto verdict = store::AuditStore(*pool_).verify_chain();
    ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
    EXPECT_TRUE(verdict->intact);
    EXPECT_EQ(static_cast<std::int64_t>(verdict->records), audits());
  }

  // Writes the seeds (and `filler` plain commits just after the first seed)
  // under `root` and `repo`, in one transaction.
  void seed(const std::string& root, const std::string& repo, const std::vector<Seed>& seeds, int filler = 0) {
    // One reading of the clock serves the whole call, so the distances between the seeded events
    // are exactly the differences of their offsets.
    const std::string now = time::now_rfc3339_millis();
    auto event_of = [&](const Seed& s) {
      protocol::DadidEvent e;
      // The counter lives in the fixture and also runs over the filler commits, so ids stay unique
      // when a test seeds several repositories into one ledger.
      e.id = fmt::format("evt_seed_{}", ++seeded_);
      e.kind = s.kind;
      // The helper subtracts seconds, so the offset is negated: -60 subtracts 60, while 3600
      // subtracts -3600 and lands an hour ahead.
      e.occurred_at = time::rfc3339_minus_secs(now, -s.offset_secs);
      e.observed_at = e.occurred_at;
      e.workspace_root = root;
      e.repo = repo;
      e.branch = "main";
      e.summary = s.summary;
      for (const auto& [k, v] : s.meta) e.metadata[k] = protocol::MetadataValue{v};
      return e;
    };
    // DADID_TRY returns the first error out of the lambda, and the ASSERT below reports it. A
    // single transaction also spares the 500-row cases a commit per row.
    auto r = pool_->with_transaction([&](store::Connection& tx) -> Result<void> {
      for (std::size_t i = 0; i < seeds.size(); ++i) {
        const auto e = event_of(seeds[i]);
        // An unreadable seed still passes its intact event for the row and replaces only the raw
        // JSON with a cut-off text. The unreadable cases depend on this, because the scan must
        // tell a merge from a commit without decoding it.
        DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(
            tx, e, seeds[i].unreadable ? std::string("{\"id\":") : protocol::write_dadid_event(e), false));
        if (i == 0) {
          // Fillers follow the first seed at one-second steps. With an offset of -1000 and 499
          // fillers they fall at -999 to -501, which makes the seed the 500th newest event; one
          // more filler makes it the 501st.
          for (int f = 1; f <= filler; ++f) {
            const auto plain = event_of(commit(seeds[0].offset_secs + f));
            DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, plain, protocol::write_dadid_event(plain),
                                                                         false));
          }
        }
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // Members are destroyed in reverse order, so the pool goes before the daemon and the daemon
  // before the directory that holds its files. Keep this declaration order.
  dadid::testing::TempDir dir_;
  std::optional<DaemonProcess> daemon_;
  // Optional because it can be built only once a daemon has named its ledger, and because a test
  // may replace both.
  std::optional<store::LedgerPool> pool_;
  int seeded_ = 0;
};

TEST_F(MergeGuardRoutes, ModeSettingReadsFailSafeAndRecordsEveryChange) {
  struct Step {
    std::string token;  // empty: GET
    std::string body;
    int status;
    std::string answer;
    std::string old_mode;  // empty: nothing may be written
  };
  // The steps share one daemon, so their order matters. The first read shows the default, the
  // refused writes must leave it alone, and the accepted write explains the "block" read after it.
  // Mode tokens are case-sensitive, and a repeated key is refused although an unknown one is
  // ignored. The last step sets "block" over "block" and still expects a record, with "block" as
  // the old mode.
  const std::vector<Step> steps = {
      {"", "", 200, R"({"mode":"advisory"})", ""},
      {"tok", R"({"mode":"block"})", 401, "", ""},
      {"ctl", R"({"mode":"Block"})", 422, "", ""},
      {"ctl", R"({"mode":"sometimes"})", 422, "", ""},
      {"ctl", R"({})", 422, "", ""},
      {"ctl", R"({"mode":"off","mode":"block"})", 422, "", ""},
      {"ctl", R"({"mode":"block","note":"extra keys are ignored"})", 200, R"({"mode":"block"})", "advisory"},
      {"", "", 200, R"({"mode":"block"})", ""},
      {"ctl", R"({"mode":"block"})", 200, R"({"mode":"block"})", "block"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.token + " " + s.body);
    // Both counts are taken before the request, so each step is judged by what it adds and not by
    // what earlier steps left.
    const std::int64_t changes = count("SELECT COUNT(*) FROM merge_guard_mode_changes");
    const std::int64_t audit_rows = audits();
    const auto r = s.token.empty() ? get("/settings/merge-guard") : put_mode(s.body, s.token);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.answer.empty()) {
      EXPECT_EQ(r.body, s.answer);
    }
    // Reads and refused writes end here, after showing that neither table grew.
    if (s.old_mode.empty()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_mode_changes"), changes);
      EXPECT_EQ(audits(), audit_rows);
      continue;
    }
    // The bracketed comparison yields 1 only if the setting holds the new mode and carries the
    // same timestamp as the change row, which ties the two writes together. The rowid breaks the
    // tie between changes made within the same millisecond.
    const auto change = texts(
        "SELECT c.change_id || ' ' || c.old_mode || ' ' || c.new_mode || ' ' || c.actor || ' ' || "
        "(s.value = c.new_mode AND s.updated_at = c.created_at) FROM merge_guard_mode_changes c, app_settings s "
        "WHERE s.key = 'merge_guard.mode' ORDER BY c.created_at DESC, c.rowid DESC LIMIT 1");
    ASSERT_EQ(change.size(), 1u);
    const std::string id = change[0].substr(0, change[0].find(' '));
    // The prefix takes 4 characters, which leaves 32 for the rest of the id.
    EXPECT_TRUE(id.starts_with("mgc_") && id.size() == 36) << id;
    EXPECT_EQ(change[0], id + " " + s.old_mode + " block user:control 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_mode_changes"), changes + 1);
    EXPECT_EQ(audits(), audit_rows + 1);
    EXPECT_EQ(newest_audit(), "user:control merge_guard_mode_changed " + id);
  }

  // A stored value outside the three tokens reads as advisory, with a
  // warning; the guard then warns at most, and a change records advisory as
  // the old mode.
  exec("UPDATE app_settings SET value = 'Block' WHERE key = 'merge_guard.mode'");
  auto r = get("/settings/merge-guard");
  EXPECT_EQ(r.body, R"({"mode":"advisory"})");
  EXPECT_TRUE(daemon_->logged("merge_guard.mode has an unknown value; defaulting to advisory (fail-safe)"));
  // This repository has no events and so no evidence. The answer therefore shows the mode in
  // force: had the stored "Block" been taken as block, the action would be "block" instead of
  // "warn".
  r = evaluate(query_body("/work/app", "stored-block", 7));
  EXPECT_EQ(r.body, evaluation_answer("warn", "advisory"));
  ASSERT_EQ(put_mode(R"({"mode":"off"})").status, 200);
  EXPECT_EQ(texts("SELECT old_mode || ' ' || new_mode FROM merge_guard_mode_changes ORDER BY created_at DESC, rowid "
                  "DESC LIMIT 1"),
            std::vector<std::string>{"advisory off"});
  expect_chain_intact();
}

TEST_F(MergeGuardRoutes, EvaluationWalksBackToThePreviousMerge) {
  struct Case {
    std::string repo;  // one repository per case keeps the cases apart
    std::string mode;
    // Offsets decide the order in which the scan meets these events; the order in the vector
    // matters only for the filler, which follows the first one.
    std::vector<Seed> seeds;
    std::optional<std::int64_t> pr;
    std::string action;
    std::string basis;  // of the stored row; empty for "allow"
    int filler = 0;
    // The seeds always go under "/work/app". A different root here shows that roots are matched as
    // written: with a trailing slash the seeded evidence is not found.
    std::string query_root = "/work/app";
    std::string warning;
  };
  // The scan runs from the newest event back. In "older-than-merge" it passes the plain commit at
  // -10, stops at the merge at -20 with basis "prior_merge", and never reaches the review at -30.
  // Where no merge stops it, the basis is "window_exhausted". Outside block mode a review phrase
  // in any letter case is enough. Block mode wants a marker for the very pull request asked about:
  // a phrase, a marker for 8 when 7 is asked, or a query without a number all stay blocked, while
  // "+7" counts as 7.
  const std::vector<Case> cases = {
      {"off", "off", {}, std::nullopt, "allow", ""},
      {"empty", "advisory", {}, std::nullopt, "warn", "window_exhausted"},
      {"mixed-case", "advisory", {commit(-10, "Claude Review Complete: ship it")}, 3, "allow", ""},
      {"older-than-merge",
       "advisory",
       {commit(-30, "code review complete"), merge(-20), commit(-10)},
       std::nullopt,
       "warn",
       "prior_merge"},
      {"merge-carries-evidence",
       "advisory",
       {commit(-30),
        [] {
          // The newest event is itself a merge, yet the answer is "allow": a merge's own evidence
          // has to be looked at before the merge ends the scan.
          auto m = merge(-10);
          m.meta["reviewStatus"] = "complete";
          return m;
        }()},
       std::nullopt,
       "allow",
       ""},
      {"future", "advisory", {commit(3600, "review approved")}, std::nullopt, "warn", "window_exhausted"},
      {"unreadable-merge",
       "advisory",
       {commit(-30, "review complete"),
        [] {
          // A merge that cannot be decoded still ends the scan. Skipping it would reach the review
          // at -30 and allow a merge on evidence that belongs to the previous one.
          auto m = merge(-10);
          m.unreadable = true;
          return m;
        }()},
       std::nullopt,
       "warn",
       "prior_merge",
       0,
       "/work/app",
       "unreadable git_merge row in merge-guard scan; treating as a merge boundary"},
      {"unreadable-commit",
       "advisory",
       {commit(-30, "review complete"),
        [] {
          // A commit that cannot be decoded is passed over, so the review at -30 is still found.
          // Ending the scan here would turn the answer into a warning.
          auto c = commit(-10);
          c.unreadable = true;
          return c;
        }()},
       std::nullopt,
       "allow",
       "",
       0,
       "/work/app",
       "skipping unreadable non-merge prior event row in merge-guard scan"},
      // Evidence as the 500th newest event is seen; as the 501st it is not.
      {"500-events", "advisory", {commit(-1000, "review complete")}, std::nullopt, "allow", "", 499},
      {"501-events", "advisory", {commit(-1000, "review complete")}, std::nullopt, "warn", "window_exhausted", 500},
      {"trailing-slash",
       "advisory",
       {commit(-10, "review complete")},
       std::nullopt,
       "warn",
       "window_exhausted",
       0,
       "/work/app/"},
      {"block-without-pr", "block", {marker(-10, "7")}, std::nullopt, "block", "window_exhausted"},
      {"block-pr-7-marker-8", "block", {marker(-10, "8")}, 7, "block", "window_exhausted"},
      {"block-pr-7-marker-7", "block", {marker(-20, "8"), marker(-10, "+7")}, 7, "allow", ""},
      {"block-phrase-only", "block", {commit(-10, "review approved")}, 7, "block", "window_exhausted"},
      {"block-marker-before-merge", "block", {marker(-30, "7"), merge(-20)}, 7, "block", "prior_merge"},
  };
  // Starts at the daemon's default, so a mode change is sent only when a case differs from the one
  // before it.
  std::string mode = "advisory";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    if (c.mode != mode) set_mode(c.mode);
    mode = c.mode;
    seed("/work/app", c.repo, c.seeds, c.filler);
    // Taken after set_mode, whose audit row would otherwise be counted as the evaluation's.
    const std::int64_t audit_rows = audits();
    const auto r = evaluate(query_body(c.query_root, c.repo, c.pr));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, evaluation_answer(c.action, c.mode));
    // Every case has its own repository, so this filter returns just the rows that the case's
    // single request wrote.
    const auto rows = texts(fmt::format(
        "SELECT evaluation_id || ' ' || workspace_root || ' ' || command_kind || ' ' || IFNULL(pr_number, 'null') || "
        "' ' || decision || ' ' || mode || ' ' || evidence_basis FROM merge_guard_evaluations WHERE repo = '{}'",
        c.repo));
    // An allowed merge leaves no trace, neither an evaluation row nor an audit row.
    if (c.action == "allow") {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(audits(), audit_rows);
    } else {
      ASSERT_EQ(rows.size(), 1u);
      const std::string id = rows[0].substr(0, rows[0].find(' '));
      EXPECT_TRUE(id.starts_with("mge_") && id.size() == 36) << id;
      // The root is expected just as the query sent it, trailing slash included, and a missing
      // pull request number appears as the text "null".
      EXPECT_EQ(rows[0], fmt::format("{} {} git_merge {} {} {} {}", id, c.query_root,
                                     c.pr ? std::to_string(*c.pr) : "null", c.action, c.mode, c.basis));
      EXPECT_EQ(audits(), audit_rows + 1);
      // The audit actor is the fixed "agent:query", not the "claude_code" that the request body
      // names as its agent.
      EXPECT_EQ(newest_audit(), "agent:query merge_guard_evaluated " + id);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(daemon_->logged(c.warning));
    }
  }
  expect_chain_intact();
}

TEST_F(MergeGuardRoutes, DedupeKeyAndRepeatsWithinAWindow) {
  // This reading and the one after the last request bracket all three evaluations. If both fall in
  // one window, so does everything between them.
  const std::string before = time::now_rfc3339_millis();
  auto first = evaluate(query_body("/work/app", "dedupe", std::nullopt));
  set_mode("block");
  // Differs from the first request in command kind and pull request number, so it must get a row
  // of its own even within the same window.
  const auto body = query_body("/work/app", "dedupe", 42, "gh_pr_merge");
  auto second = evaluate(body);
  // Counted between the two identical requests, so any growth afterwards can come only from the
  // repeat.
  const std::int64_t audit_rows = audits();
  auto again = evaluate(body);
  const std::string after = time::now_rfc3339_millis();
  EXPECT_EQ(first.body, evaluation_answer("warn", "advisory"));
  EXPECT_EQ(second.body, evaluation_answer("block", "block"));
  EXPECT_EQ(again.body, second.body);

  const auto keys = texts("SELECT dedupe_key || ' ' || created_at FROM merge_guard_evaluations ORDER BY created_at");
  // A third row is possible when the repeat falls into the next window, so this asks for at least
  // two and the loop checks only the two oldest.
  ASSERT_GE(keys.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string created = keys[i].substr(keys[i].rfind(' ') + 1);
    // The key joins root, repository, command kind, pull request number, decision and window
    // number with bars. A missing number leaves its place empty, which gives the double bar in the
    // first prefix.
    const std::string prefix = i == 0 ? "/work/app|dedupe|git_merge||warn|" : "/work/app|dedupe|gh_pr_merge|42|block|";
    // The window is worked out from the row's own created_at rather than the test's clock, so the
    // check holds wherever a boundary falls.
    EXPECT_EQ(keys[i], fmt::format("{}{} {}", prefix, window_of(created), created));
  }
  // The repeat wrote nothing, unless the clock crossed a window boundary
  // between the two requests (then it is a row of the next window).
  if (window_of(before) == window_of(after)) {
    EXPECT_EQ(keys.size(), 2u);
    EXPECT_EQ(audits(), audit_rows);
  }
  expect_chain_intact();
}

TEST_F(MergeGuardRoutes, StrictBodiesAreRefusedBeforeAnyWork) {
  struct Case {
    std::string target;
    std::string body;
    std::string reason;  // the decoder's text, after the frame's prefix
  };
  // Each body breaks one rule: an unknown key, a missing key, a repeated key, an unknown command
  // kind or a number sent as a string. For the last, just the field name is looked for in the
  // answer.
  const std::vector<Case> cases = {
      {"/guard/review-before-merge",
       R"({"workspaceRoot":"/w","repo":"r","agent":"a","commandKind":"git_merge","extra":1})", "unknown field `extra`"},
      {"/guard/review-before-merge", R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge"})",
       "missing field `agent`"},
      {"/guard/review-before-merge",
       R"({"workspaceRoot":"/w","repo":"r","repo":"s","agent":"a","commandKind":"git_merge"})",
       "duplicate field `repo`"},
      {"/guard/review-before-merge", R"({"workspaceRoot":"/w","repo":"r","agent":"a","commandKind":"svn_merge"})",
       "unknown variant `svn_merge`"},
      {"/guard/review-before-merge",
       R"({"workspaceRoot":"/w","repo":"r","agent":"a","commandKind":"git_merge","prNumber":"7"})", "prNumber"},
      {"/guard/review-complete", R"({"workspaceRoot":"/w","repo":"r","prNumber":1,"head":"abc"})",
       "unknown field `head`"},
      {"/guard/bypass", R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge","reason":"x","by":"me"})",
       "unknown field `by`"},
      {"/guard/bypass", R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge"})", "missing field `reason`"},
      {"/guard/heartbeat", R"({"host":"h","sessionId":"s","pid":1})", "unknown field `pid`"},
      {"/guard/heartbeat", R"({"host":"h","host":"g","sessionId":"s"})", "duplicate field `host`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    // The bypass and review-complete routes need the control token. Without it they would answer
    // 401, and the body's own refusal would not be seen.
    const auto r = c.target == "/guard/review-before-merge" || c.target == "/guard/heartbeat"
                       ? daemon_->post(c.target, c.body)
                       : control_post(c.target, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(r.body.starts_with(kRefusedBody)) << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
  }
  // Counts cannot be negative, so a sum of zero proves all five tables empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM merge_guard_evaluations) + (SELECT COUNT(*) FROM "
                  "merge_guard_bypasses) + (SELECT COUNT(*) FROM merge_guard_hook_heartbeats) + (SELECT COUNT(*) "
                  "FROM events) + (SELECT COUNT(*) FROM audit)"),
            0);
}

TEST_F(MergeGuardRoutes, ReviewMarkersBypassesAndHeartbeats) {
  // The marker clears block mode for its pull request only.
  auto r = control_post("/guard/review-complete", R"({"workspaceRoot":"/work/app","repo":"app","prNumber":12})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"prNumber":12,"status":"recorded"})");
  // The bracketed comparison adds 1 when both event times are equal. The metadata is read back
  // from the stored JSON, where the pull request number has become the text "12" although the
  // request sent a number.
  const auto marker_rows = texts(
      "SELECT id || ' ' || kind || ' ' || workspace_root || ' ' || repo || ' ' || (occurred_at = observed_at) || ' ' "
      "|| json_extract(raw_json, '$.metadata') FROM events");
  ASSERT_EQ(marker_rows.size(), 1u);
  const std::string marker_id = marker_rows[0].substr(0, marker_rows[0].find(' '));
  // The prefix takes 11 characters, which leaves 32 for the rest of the id.
  EXPECT_TRUE(marker_id.starts_with("evt_review_") && marker_id.size() == 43) << marker_id;
  EXPECT_EQ(
      marker_rows[0],
      marker_id +
          R"( manual /work/app app 1 {"prNumber":"12","reviewSource":"explicit_marker","reviewStatus":"complete"})");
  EXPECT_EQ(newest_audit(), "system policy_applied " + marker_id);

  set_mode("block");
  // This request and the next differ only in the pull request number, so the different answers can
  // come only from the marker recorded for 12.
  EXPECT_EQ(evaluate(query_body("/work/app", "app", 12, "gh_pr_merge")).body, evaluation_answer("allow", "block"));
  EXPECT_EQ(evaluate(query_body("/work/app", "app", 13, "gh_pr_merge")).body, evaluation_answer("block", "block"));

  // Refusals write nothing.
  struct Refusal {
    std::string target;
    std::string body;
    std::string answer;
  };
  const std::string e = "\xC3\xA9";  // two bytes
  // 128 characters of two bytes each make exactly 256 bytes. The refusal below appends one "x" for
  // 257 bytes but only 129 characters, so it shows that the limit counts bytes; a count of
  // characters would let it through.
  std::string reason_256;
  for (int i = 0; i < 128; ++i) reason_256 += e;
  // These bodies decode, so the answer is 400 with a reason and not the 422 of a malformed body. A
  // null reviewedHead without a number gets the complaint about the number, not the one about head
  // binding.
  const std::vector<Refusal> refusals = {
      {"/guard/review-complete", R"({"workspaceRoot":"/work/app","repo":"app","prNumber":12,"reviewedHead":"abc123"})",
       "bad request: reviewedHead: head binding not implemented yet"},
      {"/guard/review-complete", R"({"workspaceRoot":"/work/app","repo":"app"})",
       "bad request: prNumber is required: a no-PR marker cannot clear a PR-bound block"},
      {"/guard/review-complete", R"({"workspaceRoot":"/work/app","repo":"app","reviewedHead":null})",
       "bad request: prNumber is required: a no-PR marker cannot clear a PR-bound block"},
      {"/guard/bypass",
       R"({"workspaceRoot":"/work/app","repo":"app","commandKind":"git_merge","reason":")" + reason_256 + R"(x"})",
       "bad request: reason too long: 257 bytes (max 256)"},
      {"/guard/heartbeat", R"({"host":")" + std::string(65, 'h') + R"(","sessionId":"s"})",
       "bad request: host too long: 65 bytes (max 64)"},
      {"/guard/heartbeat", R"({"host":"h","sessionId":")" + std::string(129, 's') + R"("})",
       "bad request: sessionId too long: 129 bytes (max 128)"},
  };
  // The baselines already include the marker recorded above, so the later checks look for no
  // growth. The bypass and heartbeat tables have had no accepted request yet and are compared with
  // zero.
  const std::int64_t audit_rows = audits();
  const std::int64_t events = count("SELECT COUNT(*) FROM events");
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.body);
    const auto res = f.target == "/guard/heartbeat" ? daemon_->post(f.target, f.body) : control_post(f.target, f.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, f.answer);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(audits(), audit_rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_bypasses"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_hook_heartbeats"), 0);

  // A null head is no head.
  r = control_post("/guard/review-complete",
                   R"({"workspaceRoot":"/work/app","repo":"app","prNumber":14,"reviewedHead":null})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"prNumber":14,"status":"recorded"})");

  // A reason of exactly 256 bytes is kept whole; the bypass changes no answer.
  r = control_post("/guard/bypass",
                   R"({"workspaceRoot":"/work/app","repo":"app","commandKind":"gh_pr_merge","prNumber":13,"reason":")" +
                       reason_256 + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto bypass = texts(
      "SELECT bypass_id || ' ' || workspace_root || ' ' || repo || ' ' || command_kind || ' ' || pr_number || ' ' || "
      "reason FROM merge_guard_bypasses");
  ASSERT_EQ(bypass.size(), 1u);
  const std::string bypass_id = bypass[0].substr(0, bypass[0].find(' '));
  EXPECT_TRUE(bypass_id.starts_with("mgb_") && bypass_id.size() == 36) << bypass_id;
  EXPECT_EQ(bypass[0], bypass_id + " /work/app app gh_pr_merge 13 " + reason_256);
  EXPECT_EQ(newest_audit(), "user:control merge_guard_bypassed " + bypass_id);
  // The reason stays in the bypass row, out of the audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE raw_json LIKE '%" + e + "%'"), 0);
  EXPECT_EQ(evaluate(query_body("/work/app", "app", 13, "gh_pr_merge")).body, evaluation_answer("block", "block"));

  // Heartbeats at the byte limits; a repeat moves the one row forward.
  const std::string host(64, 'h');
  const std::string session(128, 's');
  const std::string hb = R"({"host":")" + host + R"(","sessionId":")" + session + R"("})";
  r = daemon_->post("/guard/heartbeat", hb);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto first_seen = texts("SELECT last_seen FROM merge_guard_hook_heartbeats");
  const std::int64_t audit_before_repeat = audits();
  ASSERT_EQ(daemon_->post("/guard/heartbeat", hb).status, 200);
  // A second row here would mean that the repeat was inserted instead of updating the row for the
  // same host and session.
  const auto rows = texts("SELECT host || ' ' || session_id || ' ' || last_seen FROM merge_guard_hook_heartbeats");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(first_seen.size(), 1u);
  const std::string last_seen = rows[0].substr(rows[0].rfind(' ') + 1);
  EXPECT_EQ(rows[0], host + " " + session + " " + last_seen);
  // Timestamps of this fixed-width form sort as text in time order. Equality is allowed because
  // both heartbeats may arrive within one millisecond.
  EXPECT_GE(last_seen, first_seen[0]);
  EXPECT_EQ(audits(), audit_before_repeat);  // heartbeats are not audited
  // The control routes refuse the bearer token.
  EXPECT_EQ(
      daemon_->post("/guard/bypass", R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge","reason":"x"})")
          .status,
      401);
  expect_chain_intact();
}

TEST_F(MergeGuardRoutes, ActivityListsNewestFirstWithinTheLimit) {
  // Rows enough to show the caps: 520 evaluations and heartbeats.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "INSERT INTO merge_guard_evaluations (evaluation_id, workspace_root, repo, command_kind, pr_number, decision, "
      "mode, evidence_basis, created_at, dedupe_key) SELECT printf('mge_%04d', i), '/w', 'bulk', 'git_merge', NULL, "
      "'warn', 'advisory', 'window_exhausted', printf('2026-01-01T00:%02d:%02d.000Z', i / 60, i % 60), "
      "printf('bulk|%d', i) FROM n");
  // The row number sets the time: row 520 gets minute 8 and second 40, the latest of all. Newest
  // first therefore means that the lists start at 0520 and count down.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
      "INSERT INTO merge_guard_hook_heartbeats (host, session_id, last_seen) SELECT 'h', printf('s%04d', i), "
      "printf('2026-01-01T00:%02d:%02d.000Z', i / 60, i % 60) FROM n");
  // (In a query a bare "+" is a space; the sign is "%2B".)
  struct Limit {
    std::string query;
    int status;
    std::size_t entries;  // per long list
  };
  // A missing or empty limit gives 50. Zero is raised to 1 and 9999 lowered to 500, which the 520
  // rows are enough to show. A number of twenty 9s does not fit 64 bits and is refused, not
  // lowered. An encoded sign before digits is accepted, as in "%2B5", but a sign alone is not.
  const std::vector<Limit> limits = {
      {"", 200, 50},           {"?limit=", 200, 50},      {"?limit=0", 200, 1},
      {"?limit=%2B5", 200, 5}, {"?limit=9999", 200, 500}, {"?other=1&limit=2", 200, 2},
      {"?limit=-1", 400, 0},   {"?limit=abc", 400, 0},    {"?limit=%2B", 400, 0},
      {"?limit=+", 400, 0},    {"?limit=+-0", 400, 0},    {"?limit=99999999999999999999", 400, 0},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.query);
    const auto r = get("/guard/activity" + l.query);
    ASSERT_EQ(r.status, l.status) << r.body;
    if (l.status != 200) {
      EXPECT_EQ(r.body, "limit must be a non-negative integer");
      continue;
    }
    const auto v = nlohmann::json::parse(r.body);
    EXPECT_EQ(v["evaluations"].size(), l.entries);
    EXPECT_EQ(v["hookHeartbeats"].size(), l.entries);
    EXPECT_EQ(v["evaluations"][0]["evaluationId"], "mge_0520");
    EXPECT_EQ(v["hookHeartbeats"][0]["sessionId"], "s0520");
  }
  // A repeated key fails while the query string is decoded, so its text differs from that of a bad
  // value.
  const auto twice = get("/guard/activity?limit=1&limit=2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `limit`");

  // The objects, keys sorted: the bypass with its reason, the evaluation
  // without its dedupe key and with a null pull request number.
  set_mode("block");
  ASSERT_EQ(control_post("/guard/bypass",
                         R"({"workspaceRoot":"/work/app","repo":"app","commandKind":"git_merge","reason":"hotfix"})")
                .status,
            200);
  // The exact check below asks for one entry per list, so this evaluation has to be newer than the
  // bulk rows with their fixed times.
  ASSERT_EQ(evaluate(query_body("/work/app", "app", std::nullopt)).status, 200);
  const auto r = get("/guard/activity?limit=1");
  ASSERT_EQ(r.status, 200);
  // Expected objects are built by SQLite from the stored rows, so generated ids and timestamps
  // need no guessing. json_object keeps its arguments in order, which is why the queries name the
  // keys alphabetically, and it writes a NULL column as null.
  const auto fields = [&](const std::string& sql) {
    const auto rows = texts(sql);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::string() : rows[0];
  };
  const std::string bypass = fields(
      "SELECT json_object('bypassId', bypass_id, 'commandKind', command_kind, 'createdAt', created_at, 'prNumber', "
      "pr_number, 'reason', reason, 'repo', repo, 'workspaceRoot', workspace_root) FROM merge_guard_bypasses");
  // The filter leaves out the 520 bulk rows, so the helper gets the single row it expects.
  const std::string evaluation = fields(
      "SELECT json_object('commandKind', command_kind, 'createdAt', created_at, 'decision', decision, 'evaluationId', "
      "evaluation_id, 'evidenceBasis', evidence_basis, 'mode', mode, 'prNumber', pr_number, 'repo', repo, "
      "'workspaceRoot', workspace_root) FROM merge_guard_evaluations WHERE repo = 'app'");
  // Needs no filter, because the one change so far is the switch to "block".
  const std::string change = fields(
      "SELECT json_object('actor', actor, 'changeId', change_id, 'createdAt', created_at, 'newMode', new_mode, "
      "'oldMode', old_mode) FROM merge_guard_mode_changes");
  const std::string heartbeat = fields(
      "SELECT json_object('host', host, 'lastSeen', last_seen, 'sessionId', session_id) FROM "
      "merge_guard_hook_heartbeats WHERE session_id = 's0520'");
  // Comparing the whole body also catches an extra key, such as a dedupe key that slipped into the
  // evaluation.
  EXPECT_EQ(r.body, fmt::format(R"({{"bypasses":[{}],"evaluations":[{}],"hookHeartbeats":[{}],"mode":"block",)"
                                R"("modeChanges":[{}],"privilegeSeparated":true,"weakened":false}})",
                                bypass, evaluation, heartbeat, change));
  EXPECT_NE(evaluation.find(R"("prNumber":null)"), std::string::npos);

  set_mode("off");
  // With the mode off the answer reports a weakened guard even though a control token is set. The
  // second change now heads the list.
  const auto off = nlohmann::json::parse(get("/guard/activity").body);
  EXPECT_EQ(off["mode"], "off");
  EXPECT_EQ(off["weakened"], true);
  EXPECT_EQ(off["modeChanges"].size(), 2u);
  EXPECT_EQ(off["modeChanges"][0]["newMode"], "off");
  expect_chain_intact();
}

TEST_F(MergeGuardRoutes, WithoutAControlTokenTheControlRoutesAreOff) {
  // SetUp has already started a daemon with a control token. Both objects are dropped and rebuilt
  // in a separate directory, so the new daemon starts on a ledger of its own and the zero counts
  // at the end hold.
  daemon_.reset();
  pool_.reset();
  std::filesystem::create_directories(dir_ / "plain");
  daemon_.emplace(dir_ / "plain", "");
  pool_.emplace(store::LedgerPool::create(daemon_->ledger()));

  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/settings/merge-guard", R"({"mode":"off"})"},
           {"POST", "/guard/bypass", R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge","reason":"x"})"},
           {"POST", "/guard/review-complete", R"({"workspaceRoot":"/w","repo":"r","prNumber":1})"},
       }) {
    SCOPED_TRACE(target);
    // The token that works in the other tests is sent here, so the 503 comes from the missing
    // configuration and not from a wrong credential.
    const auto r = daemon_->send(method, target, body, "ctl");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(get("/settings/merge-guard").body, R"({"mode":"advisory"})");
  const auto activity = nlohmann::json::parse(get("/guard/activity").body);
  EXPECT_EQ(activity["privilegeSeparated"], false);
  // The guard counts as weakened although its mode is advisory, not off: here the missing control
  // token is the cause.
  EXPECT_EQ(activity["weakened"], true);
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM merge_guard_mode_changes) + (SELECT COUNT(*) FROM "
                  "merge_guard_bypasses) + (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM audit)"),
            0);
}

// The guard's routes in a server whose ledger cannot be opened: a store
// failure, the audited writes' through the pipeline included, is the text
// "internal: {daemon error}", and the caller's refusals keep their own
// answers and come first.
TEST(MergeGuardFailures, EachRouteAnswersAFailureInItsOwnForm) {
  // "b" is the token the ordinary routes are called with below, and "ctl" opens the control
  // routes.
  auto state = testfix::state_with_unused_ledger("b").with_control_token("ctl");
  // Port 0 lets the system choose a free port, which the requests then read from bound->port().
  auto bound = Server::bind("127.0.0.1:0", router(std::make_shared<const AppState>(std::move(state))));
  ASSERT_TRUE(bound) << bound.error().display();
  ShutdownSender stop;
  // From here to the join no ASSERT may be used: it would return early and destroy a joinable
  // std::thread, which ends the whole process. The checks in the loop are therefore EXPECTs.
  std::thread serving([&] { bound->serve(stop.subscribe()); });
  const auto send = [&](const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body) {
    // Each header line ends in CRLF, and the CRLF added before the body makes the blank line that
    // closes the headers.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
    if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::raw_http(bound->port(), req + "\r\n" + body);
  };

  const std::string bypass = R"({"workspaceRoot":"/w","repo":"r","commandKind":"git_merge","reason":"x"})";
  struct Case {
    std::string method, target, token, body;
    int status;
    std::string answer;  // exact, or the prefix before "..."
  };
  // The refused limit, the overlong host and the empty mode body would also have met the broken
  // ledger had they got that far; their 400 and 422 answers show that the request is checked
  // first.
  const std::vector<Case> cases = {
      {"GET", "/settings/merge-guard", "b", "", 500, "internal: database error: ..."},
      {"GET", "/guard/activity", "b", "", 500, "internal: database error: ..."},
      {"GET", "/guard/activity?limit=-1", "b", "", 400, "limit must be a non-negative integer"},
      {"POST", "/guard/heartbeat", "b", R"({"host":"codex","sessionId":"s"})", 500, "internal: database error: ..."},
      {"POST", "/guard/heartbeat", "b", R"({"host":")" + std::string(65, 'h') + R"(","sessionId":"s"})", 400,
       "bad request: host too long: 65 bytes (max 64)"},
      {"PUT", "/settings/merge-guard", "ctl", "{}", 422, "Failed to deserialize the JSON body into the target type: ..."},
      {"PUT", "/settings/merge-guard", "ctl", R"({"mode":"block"})", 500, "internal: database error: ..."},
      {"POST", "/guard/bypass", "ctl", bypass, 500, "internal: database error: ..."},
      {"POST", "/guard/review-before-merge", "b",
       R"({"workspaceRoot":"/w","repo":"r","agent":"a","commandKind":"git_merge"})", 500,
       "internal: database error: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const auto r = send(c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // Cutting the three dots leaves the prefix to compare, since the rest of a database error is
    // not fixed here.
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Shutdown has to be signalled before the join, which otherwise waits for a server that keeps
  // serving. The join must in turn come before the server and the sender leave scope, because the
  // thread holds references to both.
  stop.send_shutdown();
  serving.join();
}

}  // namespace
}  // namespace dadid::daemon::http

