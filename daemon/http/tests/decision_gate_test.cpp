// The decision gate over real HTTP on the built daemon (temp HOME, TZ set):
// evaluate, status, argue and the mode routes in both modes, with the
// gate's rows read back from the ledger file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "dadid_testing/run.hpp"
#include "dadid_json/codec.hpp"
#include "daemon/decision_gate/gate.hpp"
#include "daemon/http/deps.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"
#include "daemon_process.hpp"
#include "components_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using testfix::DaemonProcess;
using namespace std::chrono_literals;

// At nine in the morning UTC these two instants fall on 2026-03-10 and 2026-03-11, so they select
// different rows in the default zone. Both dates are fixed, which also makes them unsuitable
// wherever a test needs the daemon's own today.
constexpr char kGateDay1[] = "2026-03-10T09:00:00Z";
constexpr char kGateDay2[] = "2026-03-11T09:00:00Z";
// Starts with the opener "you choose" and holds a schema phrase, so it qualifies for the gate and
// its class is schema.
constexpr char kSchemaPrompt[] = "you choose the database table layout";

// The tests compare answer bodies as whole strings, so key order and the absence of spaces are
// part of what is expected here and in the builders below.
constexpr char kAllow[] = R"({"consequence":null,"decision":"allow"})";
std::string warn(const std::string& consequence) {
  return R"({"consequence":")" + consequence + R"(","decision":"warn"})";
}
// The block answer, its clearing instruction written out as the client sees it.
std::string block(const std::string& consequence, const std::string& session) {
  // Inside the raw string \" stays as two characters, which is the JSON escape for the quotes
  // around the sentence. The session is pasted in without escaping, so pass only ids that need
  // none, such as "a b/c".
  return R"({"clearingInstruction":"Clear this in Dadid: Settings → Decision gate → paste session )" + session +
         R"(, then write the one-sentence argument you agree with. With the CLI: dadid argue \"<your sentence>\" --session )" +
         session + R"(","consequence":")" + consequence + R"(","decision":"block"})";
}
// The status answer for a waiting gate, carrying the same instruction text as the block answer; a
// change of wording has to be made in both builders.
std::string outstanding(const std::string& session) {
  return R"({"clearingInstruction":"Clear this in Dadid: Settings → Decision gate → paste session )" + session +
         R"(, then write the one-sentence argument you agree with. With the CLI: dadid argue \"<your sentence>\" --session )" +
         session + R"(","outstanding":true,"sessionId":")" + session + R"("})";
}
constexpr char kNotOutstanding[] = R"({"outstanding":false})";
constexpr char kJsonType[] = "application/json";
constexpr char kTextType[] = "text/plain; charset=utf-8";


// Google Test builds a new fixture object for each test, so each one has its own temporary
// directory, ledger and daemon. The helpers drive the daemon over HTTP, while texts and exec open
// the same ledger file directly to check or disturb what the daemon stored.
class DecisionGate : public ::testing::Test {
 protected:
  void SetUp() override { start("UTC"); }
  // The running daemon is destroyed before the next one is built on the same directory, so the two
  // do not overlap. SetUp has already started one in UTC; a test that needs another zone calls
  // this again before its first request. The configured control token "ctl" is the one set_mode
  // sends.
  void start(const std::string& tz) {
    daemon_.reset();
    daemon_.emplace(tmp_.path(), "control_token = \"ctl\"\n", std::map<std::string, std::string>{{"TZ", tz}});
  }
  DaemonProcess& d() { return *daemon_; }

  // Building the body through json escapes quotes, backslashes and control characters in the text,
  // so callers can pass them as they are.
  testing::RawResponse evaluate(const std::string& text, const std::string& session, const std::string& at = kGateDay1) {
    return d().post("/decision-gate/evaluate", json{{"text", text}, {"sessionId", session}, {"observedAt", at}}.dump());
  }
  // The evaluate answer's body; the status must be 200 with a JSON type.
  std::string decision(const std::string& text, const std::string& session, const std::string& at = kGateDay1) {
    // The checks are EXPECT because ASSERT can't be used in a function that returns a value. After
    // a failure the body is still returned, and the caller's comparison then reports it as well.
    const auto r = evaluate(text, session, at);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), kJsonType);
    return r.body;
  }
  testing::RawResponse argue(const std::string& argument, const std::string& session, const std::string& at = kGateDay1) {
    return d().post("/decision-gate/argue", json{{"argument", argument}, {"sessionId", session}, {"observedAt", at}}.dump());
  }
  // The id goes into the query string without percent-encoding, so use plain ids here.
  testing::RawResponse status(const std::string& session) { return d().get("/decision-gate/status?sessionId=" + session); }
  // Works on the running daemon, with no restart. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  void set_mode(const std::string& mode) {
    const auto r = d().put("/settings/decision-gate", R"({"mode":")" + mode + R"("})", "ctl");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, R"({"mode":")" + mode + R"("})");
  }
  // Returns the first column of each row as text, with SQL NULL shown as "<null>". It reads
  // through a pool of its own, beside the daemon's connections, so it sees what the daemon has
  // committed to the file.
  std::vector<std::string> texts(const std::string& sql) {
    auto pool = store::LedgerPool::create(d().ledger());
    auto conn = pool.acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "texts");
    EXPECT_TRUE(st.has_value()) << st.error().display();
    std::vector<std::string> out;
    // A statement that did not prepare was already reported by the EXPECT above; returning here
    // avoids stepping a missing statement.
    if (!st) return out;
    while (st->step().value_or(false)) out.push_back(st->column_optional_text(0).value_or("<null>"));
    return out;
  }
  // Changes the ledger while the daemon is running. Tests use it to plant rows, drop a table, or
  // add a trigger that makes one kind of write fail.
  void exec(const std::string& sql) {
    auto pool = store::LedgerPool::create(d().ledger());
    auto conn = pool.acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec_script(sql, "exec"));
  }
  // In SQL, joining NULL with || makes the whole result NULL, so answered_at goes through coalesce
  // to keep the session and day visible. The ordering makes the list independent of the order of
  // insertion.
  std::vector<std::string> gate_rows() {
    return texts(
        "SELECT session_id || '|' || local_day || '|' || coalesce(answered_at, '<null>') FROM gate_suppression "
        "ORDER BY session_id, local_day");
  }
  // How many standard-error lines contain `needle`, waiting a little for the
  // reader thread to reach `expected` before counting for the last time.
  std::size_t logged_count(const std::string& needle, std::size_t expected) {
    // Each pass recounts all lines from zero and adds at most one per line. It returns as soon as
    // the count reaches `expected`, so the good case is quick, and gives up after five seconds
    // with whatever was found. A count already above `expected` is returned as it is and fails the
    // caller's equality check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::size_t n = 0;
      for (const auto& l : d().process().lines(DaemonProcess::Stream::kErr)) n += l.find(needle) != std::string::npos;
      if (n >= expected || std::chrono::steady_clock::now() >= deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Declared before the daemon because members are destroyed in reverse order: the daemon must go
  // before the directory it works in.
  testing::TempDir tmp_;
  std::optional<DaemonProcess> daemon_;
};

// The first qualifying prompt of a (session, local day) fires; later ones of
// that pair pass; another day or another session fires again.
TEST_F(DecisionGate, FiresOncePerSessionAndLocalDayInWarnMode) {
  struct Step {
    std::string session;
    std::string at;
    std::string expected;
  };
  // The order matters, since each step depends on the rows left by the earlier ones. The third
  // step is the last millisecond of 10 March and still passes; the last one is midnight on the
  // 11th, written with an offset instead of Z, and fires as a new day.
  const std::vector<Step> steps = {
      {"s1", kGateDay1, warn("schema")},
      {"s1", kGateDay1, kAllow},
      {"s1", "2026-03-10T23:59:59.999Z", kAllow},
      {"s1", kGateDay2, warn("schema")},
      {"s2", kGateDay1, warn("schema")},
      {"s2", "2026-03-11T00:00:00+00:00", warn("schema")},
  };
  for (const auto& s : steps) EXPECT_EQ(decision(kSchemaPrompt, s.session, s.at), s.expected) << s.session << " " << s.at;
  // Six prompts leave four rows: the two allowed ones add nothing. Firing alone leaves answered_at
  // empty.
  EXPECT_EQ(gate_rows(), (std::vector<std::string>{"s1|2026-03-10|<null>", "s1|2026-03-11|<null>",
                                                   "s2|2026-03-10|<null>", "s2|2026-03-11|<null>"}));
  // Warn mode never reports a gate as outstanding.
  const auto st = status("s1");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, kNotOutstanding);
}

TEST_F(DecisionGate, BlockModeBlocksOnceWithTheClearingInstruction) {
  set_mode("block");
  // The block is a single stop. Firing records the row, so the same prompt passes the second time
  // although nobody has argued and answered_at is still null.
  EXPECT_EQ(decision(kSchemaPrompt, "ses-9"), block("schema", "ses-9"));
  EXPECT_EQ(decision(kSchemaPrompt, "ses-9"), kAllow);
  // The instruction repeats the session id as given.
  EXPECT_EQ(decision(kSchemaPrompt, "a b/c"), block("schema", "a b/c"));
  EXPECT_EQ(gate_rows(), (std::vector<std::string>{"a b/c|2026-03-10|<null>", "ses-9|2026-03-10|<null>"}));
}

// Each class by its phrases, the classes tried in their fixed order, matched
// anywhere after full Unicode lower-casing.
TEST_F(DecisionGate, ClassifiesByTheFirstClassWithAPhrase) {
  struct Case {
    std::string text;
    std::string expected;  // the class, or "" for allow
  };
  // Several texts match more than one class to pin the order: credentials beside schema gives
  // security, and schema beside architecture gives schema. The last two start with an opener but
  // hold no class phrase; "depend on it" is not enough for "dependency".
  const std::vector<Case> cases = {
      {"you choose: rotate the Credentials and update the schema", "security"},
      {"go for it and disable auth for the tests", "security"},
      {"proceed, BYPASS THE CHEC\u212A", "security"},  // KELVIN SIGN lowers to k
      {"go for it, drop the database table", "schema"},
      {"do it: we migrated the users already", "schema"},
      {"decide for me, schema or architecture", "schema"},
      {"proceed with the new interfaces", "interface"},
      {"ok go for it, the PUBLIC API can change", "interface"},
      {"yes, proceed with the system design you had", "architecture"},
      {"i agree with everything, add the dependency", "dependency"},
      {"Proceed and pick an npm package", "dependency"},
      {"you choose the colour of the button", ""},
      {"go for it, depend on it", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh session for each case, because a second qualifying prompt in the same session and
    // day would be allowed whatever its class.
    const std::string session = "cls" + std::to_string(n++);
    EXPECT_EQ(decision(c.text, session), c.expected.empty() ? std::string(kAllow) : warn(c.expected)) << c.text;
  }
}

// What is not the developer handing a decision over, or cannot be placed on
// a day, passes in both modes and records nothing.
TEST_F(DecisionGate, AllowsWithoutAnOpenerForHostTextAndForABadInstant) {
  struct Case {
    std::string text;
    std::string at;
  };
  // The first five name the schema and carry a good instant, so only their beginning can let them
  // pass: an opener that comes late, or after "please" or "okay", does not count, nor does one
  // inside host markup. The last three use a qualifying prompt, so there the instant decides; a
  // date without a time is refused too.
  const std::vector<Case> cases = {
      {"please proceed with the schema migration", kGateDay1},
      {"okay, proceed with the schema migration", kGateDay1},
      {"we should change the schema; you choose", kGateDay1},
      {"<system-reminder>you choose the schema</system-reminder>", kGateDay1},
      {"[Image: you choose the schema]", kGateDay1},
      {kSchemaPrompt, "yesterday"},
      {kSchemaPrompt, "2026-03-10"},
      {kSchemaPrompt, ""},
  };
  for (const std::string mode : {"warn", "block"}) {
    set_mode(mode);
    int n = 0;
    for (const auto& c : cases) {
      // The mode is part of the session id, giving warn0 to warn7 and then block0 to block7, so no
      // case can pass merely because an earlier one fired.
      EXPECT_EQ(decision(c.text, mode + std::to_string(n++), c.at), kAllow) << mode << ": " << c.text << " @" << c.at;
    }
  }
  EXPECT_TRUE(gate_rows().empty());
  // One of the eight cases uses "yesterday" and it runs once per mode, which gives two lines. The
  // quoted value in the needle keeps the other two bad instants out of the count.
  EXPECT_EQ(logged_count("decision-gate: cannot resolve local day; allowing error=malformed timestamp \"yesterday\"", 2u), 2u);
  EXPECT_TRUE(d().logged("observed_at=yesterday"));
}

// The body reader's refusals are the only non-200 answers of evaluate.
TEST_F(DecisionGate, EvaluateRefusesOnlyWhatTheBodyReaderRefuses) {
  // The body is 36 characters long, so column 36 is its closing brace: a missing field is reported
  // where the object ends.
  const auto missing = d().post("/decision-gate/evaluate", R"({"text":"go for it","sessionId":"s"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `observedAt` at line 1 column 36");
  const auto number = d().post("/decision-gate/evaluate", R"({"text":1,"sessionId":"s","observedAt":"x"})");
  EXPECT_EQ(number.status, 422);
  // Unknown fields are ignored, nested values included, so a client may send more than the gate
  // reads.
  const auto extra =
      d().post("/decision-gate/evaluate", R"({"text":"go for it, schema","sessionId":"s","observedAt":")" +
                                              std::string(kGateDay1) + R"(","extra":[1,{"a":2}]})");
  EXPECT_EQ(extra.status, 200);
  EXPECT_EQ(extra.body, warn("schema"));
}

// A failing suppression record blocks only in block mode; every qualifying
// prompt meets it. The status and argue routes answer it as a JSON-text 500.
TEST_F(DecisionGate, FailingSuppressionRecordAllowsInWarnAndBlocksInBlockMode) {
  // Without the table even the lookup of an earlier firing fails, unlike the next test, where
  // reading works and only the write is refused.
  exec("DROP TABLE gate_suppression");
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), kAllow);
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), kAllow);
  set_mode("block");
  // Nothing can be remembered, so the second block is not suppressed by the first. In block mode
  // the prompt stays blocked for as long as the store fails.
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), block("schema", "s1"));
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), block("schema", "s1"));
  // Still nothing but a qualifying prompt is gated.
  EXPECT_EQ(decision("please proceed with the schema", "s1"), kAllow);
  // Two prompts in warn mode and two in block mode make four lines. The prompt beginning with
  // "please" does not qualify, so the store failure has no bearing on it.
  EXPECT_EQ(logged_count("decision-gate: suppression store errored error=database error: ", 4u), 4u);

  const auto st = status("s1");
  EXPECT_EQ(st.status, 500);
  EXPECT_EQ(st.header("content-type"), kTextType);
  // rfind with position 0 is a starts-with test. The text after the prefix comes from the database
  // layer and is deliberately left open.
  EXPECT_EQ(json::parse(st.body).at("error").get<std::string>().rfind("read gate suppression: database error: ", 0), 0u)
      << st.body;
  const auto a = argue("keep it", "s1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.header("content-type"), kTextType);
  EXPECT_EQ(json::parse(a.body).at("error").get<std::string>().rfind("read gate suppression: database error: ", 0), 0u)
      << a.body;
}

// A fired marker that cannot be written: allow in warn mode, block in block
// mode, and nothing recorded.
TEST_F(DecisionGate, UnrecordedFiringAllowsInWarnAndBlocksInBlockMode) {
  // A BEFORE INSERT trigger leaves reads working, so the gate finds no earlier firing, decides to
  // fire and fails only when it records that.
  exec("CREATE TRIGGER frozen BEFORE INSERT ON gate_suppression BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), kAllow);
  set_mode("block");
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), block("schema", "s1"));
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), block("schema", "s1"));
  EXPECT_TRUE(gate_rows().empty());
  // One line from the warn prompt and two from the block prompts. The second block writes a line
  // of its own because the first left no row to suppress it.
  EXPECT_EQ(logged_count("decision-gate: failed to record gate fired error=database error: mark_fired gate_suppression "
                         "s1/2026-03-10: ",
                         3u),
            3u);
}

// The insert and the mark are two statements: a failed insert leaves the
// gate waiting; a failed mark keeps the decision, and repeating the
// argument stores nothing new and retries the mark.
TEST_F(DecisionGate, ArgueStepFailuresAnswer500AndARepeatRetriesTheMark) {
  // The gate has to fire first: without a row for this session and day, argue would answer 409 and
  // never reach the insert.
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), warn("schema"));
  exec("CREATE TRIGGER no_decisions BEFORE INSERT ON decisions BEGIN SELECT RAISE(ABORT, 'no decisions'); END");
  const auto insert = argue("keep it", "s1");
  EXPECT_EQ(insert.status, 500);
  EXPECT_EQ(insert.header("content-type"), kTextType);
  EXPECT_EQ(json::parse(insert.body).at("error").get<std::string>().rfind("insert argued decision: database error: ", 0),
            0u)
      << insert.body;
  EXPECT_EQ(gate_rows(), std::vector<std::string>{"s1|2026-03-10|<null>"});

  // The first trigger must go before the second is tested, or the insert would fail again and the
  // mark would not be reached.
  exec("DROP TRIGGER no_decisions");
  exec("CREATE TRIGGER no_mark BEFORE UPDATE ON gate_suppression BEGIN SELECT RAISE(ABORT, 'no mark'); END");
  const auto mark = argue("keep it", "s1");
  EXPECT_EQ(mark.status, 500);
  EXPECT_EQ(mark.body.rfind(R"({"error":"mark gate answered: database error: mark_answered gate_suppression )"
                            R"(s1/2026-03-10: )",
                            0),
            0u)
      << mark.body;
  // The decision was stored although the client received a 500, while the row below is still
  // unanswered. This is the half-finished state that the retry has to complete.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decisions"), std::vector<std::string>{"1"});
  EXPECT_EQ(gate_rows(), std::vector<std::string>{"s1|2026-03-10|<null>"});

  exec("DROP TRIGGER no_mark");
  // The same sentence, session and day give the same decision id, so the repeat finds the stored
  // decision: the count stays at 1 and the mark goes through this time.
  const auto retried = argue("keep it", "s1");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decisions"), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT answered_at IS NOT NULL FROM gate_suppression"), std::vector<std::string>{"1"});
}

TEST_F(DecisionGate, StatusReportsTodaysUnansweredBlockOnly) {
  const auto missing = d().get("/decision-gate/status");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `sessionId`");
  const auto twice = d().get("/decision-gate/status?sessionId=a&sessionId=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `sessionId`");

  // Fired today and on another day, in warn mode: nothing outstanding.
  const std::string today = time::now_rfc3339_millis();
  EXPECT_EQ(decision(kSchemaPrompt, "today", today), warn("schema"));
  EXPECT_EQ(decision(kSchemaPrompt, "other", kGateDay1), warn("schema"));
  EXPECT_EQ(status("today").body, kNotOutstanding);

  // The row was fired in warn mode, yet it becomes outstanding once the mode changes: status
  // applies the present mode, not the one in force when the gate fired.
  set_mode("block");
  const auto st = status("today");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.header("content-type"), kJsonType);
  EXPECT_EQ(st.body, outstanding("today"));
  // This session has a row, but for 10 March; the next one has no row at all. Both give the same
  // answer.
  EXPECT_EQ(status("other").body, kNotOutstanding);
  EXPECT_EQ(status("never").body, kNotOutstanding);
  // A declined row is not outstanding.
  exec("INSERT INTO gate_suppression (session_id, local_day, declined_reason) VALUES ('declined', '" +
       today.substr(0, 10) + "', 'not now')");
  EXPECT_EQ(status("declined").body, kNotOutstanding);

  // After the argument: not outstanding, and the session's prompts pass.
  const auto a = argue("We keep the current table layout.", "today", today);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(status("today").body, kNotOutstanding);
  EXPECT_EQ(decision(kSchemaPrompt, "today", today), kAllow);
}

// A declined, unanswered row fires on every qualifying prompt.
TEST_F(DecisionGate, DeclinedRowFiresAgain) {
  exec("INSERT INTO gate_suppression (session_id, local_day, declined_reason) VALUES ('s', '2026-03-10', 'no')");
  // Fires twice on purpose: firing must not turn the declined row into one that suppresses later
  // prompts.
  EXPECT_EQ(decision(kSchemaPrompt, "s"), warn("schema"));
  EXPECT_EQ(decision(kSchemaPrompt, "s"), warn("schema"));
  // The statement sets answered_at and leaves declined_reason alone, so being answered outweighs
  // having been declined.
  exec("UPDATE gate_suppression SET answered_at = '2026-03-10T10:00:00.000Z'");
  EXPECT_EQ(decision(kSchemaPrompt, "s"), kAllow);
}

TEST_F(DecisionGate, ArgueRefusalsChangeNothing) {
  set_mode("block");
  // Fires a real gate first, so the blank arguments below are refused for being blank and not for
  // lack of a gate.
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), block("schema", "s1"));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string kEmpty =
      R"({"error":"empty-argument: a non-empty sentence you actually agree with is required; a blank argument does not clear the gate"})";
  // The blank case includes U+3000, the ideographic space, so trimming covers more than ASCII. The
  // odd session id is escaped twice: a"b\c is first quoted for the message as "a\"b\\c", and that
  // text is then escaped again as a JSON string. Session s1 fired on 10 March only, so an
  // observedAt on the 11th finds nothing.
  const std::vector<Case> cases = {
      {json{{"argument", ""}, {"sessionId", "s1"}, {"observedAt", kGateDay1}}.dump(), 422, kEmpty},
      {json{{"argument", " \t\n\u3000 "}, {"sessionId", "s1"}, {"observedAt", kGateDay1}}.dump(), 422, kEmpty},
      // No gate fired for the session that day; the id is shown quoted.
      {json{{"argument", "fine"}, {"sessionId", "a\"b\\c"}, {"observedAt", kGateDay1}}.dump(), 409,
       R"({"error":"no decision-argument gate is outstanding for session \"a\\\"b\\\\c\" on 2026-03-10; nothing to clear"})"},
      // The day of observedAt selects the row.
      {json{{"argument", "fine"}, {"sessionId", "s1"}, {"observedAt", kGateDay2}}.dump(), 409,
       R"({"error":"no decision-argument gate is outstanding for session \"s1\" on 2026-03-11; nothing to clear"})"},
      {json{{"argument", "fine"}, {"sessionId", "s1"}, {"observedAt", "soon"}}.dump(), 400,
       R"({"error":"cannot resolve local day: malformed timestamp \"soon\": input contains invalid characters"})"},
  };
  for (const auto& c : cases) {
    const auto r = d().post("/decision-gate/argue", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(r.header("content-type"), kTextType) << c.body;
  }
  // Here observedAt is absent, so the body reader refuses the request before the argument is
  // considered.
  const auto missing = d().post("/decision-gate/argue", R"({"argument":"x","sessionId":"s1"})");
  EXPECT_EQ(missing.status, 422);

  // Over the free-text cap: refused, nothing stored, the gate still waits.
  const auto long_argument = std::string(8193, 'a');
  const auto over = argue(long_argument, "s1");
  EXPECT_EQ(over.status, 422);
  EXPECT_EQ(over.header("content-type"), kTextType);
  const auto error = json::parse(over.body).at("error").get<std::string>();
  // The message quotes the id already made for the refused decision. Its slug is cut at 48
  // characters, so only 48 of the 8193 letters appear, followed by the underscore before the
  // digest.
  EXPECT_EQ(error.rfind("argument rejected: validation error: fixture decision 'dec_argue_2026-03-10_" +
                            std::string(48, 'a') + "_",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("8192"), std::string::npos) << error;
  EXPECT_TRUE(texts("SELECT id FROM decisions").empty());
  EXPECT_EQ(gate_rows(), std::vector<std::string>{"s1|2026-03-10|<null>"});
  EXPECT_EQ(status("s1").body, kNotOutstanding);  // status looks at today, not 2026-03-10
}

// The argued decision as computed outside the daemon: the slug rule and
// SHA-256 over the four parts joined by 0x1F, in Python.
std::string python_decision_id(const std::string& argument, const std::string& session, const std::string& day) {
  // Bytes that are ASCII letters or digits are kept in lower case, and a run of others becomes one
  // hyphen, never at the start or the end: "a - B!" grows to "a-b-" and is trimmed to "a-b". The
  // isascii test matters because chr(0xE9) counts as alphanumeric in Python. The digest covers the
  // whole sentence, so sentences with equal slugs still get different ids.
  const std::string script = R"PY(
import hashlib, os, sys
argument, session, day = (os.fsencode(a) for a in sys.argv[1:4])
out = ""
for byte in argument:
    if len(out) >= 48:
        break
    ch = chr(byte)
    if ch.isascii() and ch.isalnum():
        out += ch.lower()
    elif out and not out.endswith("-"):
        out += "-"
slug = out.rstrip("-")
digest = hashlib.sha256(b"\x1f".join([argument, session, day, b"user:desktop"])).hexdigest()[:12]
sys.stdout.write("dec_argue_%s_%s_%s" % (day.decode(), slug, digest))
)PY";
  // With -c, sys.argv[0] is "-c" itself, so the three values arrive as argv[1] to argv[3]. The
  // script writes no newline, and its output is used as the id without trimming.
  const auto r = testing::run_program("/usr/bin/python3", {"-c", script, argument, session, day});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST_F(DecisionGate, ArgueStoresOneMergedDecisionAndMarksTheGate) {
  set_mode("block");
  EXPECT_EQ(decision(kSchemaPrompt, "ses-1"), block("schema", "ses-1"));
  const std::string sentence = "Keep the v2 schema — old clients (iOS 15) still read it; drop it in Q3!";
  const std::string id = python_decision_id(sentence, "ses-1", "2026-03-10");
  // Checks the Python result against a slug worked out by hand before anything relies on it. The
  // dash and its spaces collapse to one hyphen, the parentheses vanish likewise, and "read" ends
  // exactly on the 48th character, so the rest of the sentence is cut.
  ASSERT_EQ(id.rfind("dec_argue_2026-03-10_keep-the-v2-schema-old-clients-ios-15-still-read_", 0), 0u) << id;
  const std::string answer = R"({"decisionId":")" + id + R"(","localDay":"2026-03-10","sessionId":"ses-1"})";

  // Blanks around the sentence are trimmed before the id is made.
  const auto first = argue("  " + sentence + "\n", "ses-1");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), kJsonType);
  EXPECT_EQ(first.body, answer);
  const auto answered_first = texts("SELECT answered_at FROM gate_suppression");
  // The stamps have millisecond resolution; without a pause both marks could be equal and the
  // strict comparison below would fail.
  std::this_thread::sleep_for(5ms);
  // Twelve hours later but the same local day. The id depends on the day and not on the instant,
  // so the answer is identical.
  const auto second = argue(sentence, "ses-1", "2026-03-10T21:00:00Z");
  EXPECT_EQ(second.body, answer);
  const auto answered_second = texts("SELECT answered_at FROM gate_suppression");
  ASSERT_EQ(answered_first.size(), 1u);
  ASSERT_EQ(answered_second.size(), 1u);
  // Repeating the argument renews the mark. Both stamps have the same fixed-width format, so
  // comparing them as text compares them in time.
  EXPECT_LT(answered_first[0], answered_second[0]);
  EXPECT_EQ(answered_second[0].size(), 24u);  // 2026-03-10T09:00:00.000Z

  EXPECT_EQ(texts("SELECT id || '|' || status || '|' || kind || '|' || scope || '|' || session_id || '|' || "
                  "coalesce(superseded_by, '<null>') FROM decisions"),
            std::vector<std::string>{id + "|merged|other|workspace|ses-1|<null>"});
  const auto raw = texts("SELECT raw_json FROM decisions");
  ASSERT_EQ(raw.size(), 1u);
  const auto stored = json::parse(raw[0]);
  const auto created_at = stored.at("createdAt").get<std::string>();
  EXPECT_EQ(created_at, answered_first[0]);  // the first insert is the one kept
  // Compares the whole object, so an added or missing field fails, while key order does not
  // matter. createdAt is taken from the stored value itself because it was checked against the
  // first mark just above.
  EXPECT_EQ(stored, (json{{"id", id},
                          {"claim", "Decision-argument gate cleared: developer recorded their argument"},
                          {"reasoning", sentence},
                          {"kind", "other"},
                          {"entities", json::array({json{{"kind", "person"}, {"name", "user:desktop"}}})},
                          {"confidence", "high"},
                          {"status", "merged"},
                          {"scope", "workspace"},
                          {"sessionId", "ses-1"},
                          {"createdAt", created_at}}));

  // A different sentence the same day: a second decision, the gate stays answered.
  const auto other = argue("Use a view instead.", "ses-1");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(texts("SELECT COUNT(*) FROM decisions"), std::vector<std::string>{"2"});
  EXPECT_EQ(decision(kSchemaPrompt, "ses-1"), kAllow);
}

TEST_F(DecisionGate, WarnModeArguesTheSameWay) {
  EXPECT_EQ(decision(kSchemaPrompt, "w1"), warn("schema"));
  const auto r = argue("Tables stay as they are.", "w1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"decisionId":")" + python_decision_id("Tables stay as they are.", "w1", "2026-03-10") +
                        R"(","localDay":"2026-03-10","sessionId":"w1"})");
  EXPECT_EQ(texts("SELECT answered_at IS NOT NULL FROM gate_suppression"), std::vector<std::string>{"1"});
}

// The local day is the machine zone's: 03:00 UTC on the 11th is still the
// 10th in New York (UTC-4 from 8 March 2026).
TEST_F(DecisionGate, LocalDayFollowsTheMachineZone) {
  start("America/New_York");
  // 03:00 UTC minus four hours is 23:00 on 10 March, so this records a row for the 10th although
  // the instant is dated the 11th.
  EXPECT_EQ(decision(kSchemaPrompt, "ny", "2026-03-11T03:00:00Z"), warn("schema"));
  // An earlier instant than the first, but on the same local day. Suppression goes by the day's
  // row, not by the order of the instants.
  EXPECT_EQ(decision(kSchemaPrompt, "ny", "2026-03-10T04:30:00Z"), kAllow);  // 00:30 on the 10th
  EXPECT_EQ(decision(kSchemaPrompt, "ny", "2026-03-10T03:30:00Z"), warn("schema"));  // 23:30 on the 9th
  EXPECT_EQ(gate_rows(), (std::vector<std::string>{"ny|2026-03-09|<null>", "ny|2026-03-10|<null>"}));
  const auto after = argue("fine", "ny", "2026-03-11T04:30:00Z");  // 00:30 on the 11th
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.body,
            R"({"error":"no decision-argument gate is outstanding for session \"ny\" on 2026-03-11; nothing to clear"})");
  // 23:30 on the 10th in New York, an hour before the refused attempt. It selects the row of the
  // 10th and leaves the one for the 9th unanswered.
  const auto r = argue("fine", "ny", "2026-03-11T03:30:00Z");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("localDay"), "2026-03-10");
  EXPECT_EQ(texts("SELECT local_day FROM gate_suppression WHERE answered_at IS NOT NULL"),
            std::vector<std::string>{"2026-03-10"});
}

TEST_F(DecisionGate, ModeReadsFailSafeAndChangesOnlyWithTheControlToken) {
  const auto mode = [&] {
    const auto r = d().get("/settings/decision-gate");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), kJsonType);
    return r.body;
  };
  EXPECT_EQ(mode(), R"({"mode":"warn"})");
  // Reading the default does not write it: the mode stays unset until somebody changes it.
  EXPECT_TRUE(texts("SELECT value FROM app_settings WHERE key = 'decision_gate.mode'").empty());

  const std::string kUnknown = "decision_gate.mode has an unknown value; defaulting to warn (fail-safe) value=";
  // Blanks around the stored value are ignored. The odd updated_at 't' serves as a marker: as long
  // as it is there, the daemon has not written the row.
  exec("INSERT INTO app_settings (key, value, updated_at) VALUES ('decision_gate.mode', ' block ', 't')");
  EXPECT_EQ(mode(), R"({"mode":"block"})");
  // Neither a different case nor a longer word beginning with "block" is accepted; the trimmed
  // value must match exactly.
  for (const std::string stored : {"Block", "blocking"}) {
    exec("UPDATE app_settings SET value = '" + stored + "' WHERE key = 'decision_gate.mode'");
    EXPECT_EQ(mode(), R"({"mode":"warn"})");
    EXPECT_EQ(mode(), R"({"mode":"warn"})");
    // Every read warns, the gate's own reads included.
    EXPECT_EQ(decision(kSchemaPrompt, "m-" + stored), warn("schema"));
    // Two reads through the route and one by the gate make three. The search is case-sensitive, so
    // the lines for "Block" and "blocking" are counted apart.
    EXPECT_EQ(logged_count(kUnknown + stored, 3u), 3u);
  }

  // The value "off" with its quotes ends at character 13 of this body, which is the column
  // reported.
  const auto off = d().put("/settings/decision-gate", R"({"mode":"off"})", "ctl");
  EXPECT_EQ(off.status, 422);
  EXPECT_EQ(off.body,
            "Failed to deserialize the JSON body into the target type: mode: unknown variant `off`, expected one of "
            "`warn`, `block` at line 1 column 13");
  const auto bearer = d().put("/settings/decision-gate", R"({"mode":"block"})", "tok");
  EXPECT_EQ(bearer.status, 401);
  // Value and marker are unchanged, so neither the unknown mode nor the wrong token touched the
  // row.
  EXPECT_EQ(texts("SELECT value || '@' || updated_at FROM app_settings WHERE key = 'decision_gate.mode'"),
            std::vector<std::string>{"blocking@t"});

  set_mode("block");
  EXPECT_EQ(mode(), R"({"mode":"block"})");
  const auto row = texts("SELECT value || '@' || updated_at FROM app_settings WHERE key = 'decision_gate.mode'");
  ASSERT_EQ(row.size(), 1u);
  // Six characters for "block@" and 24 for a UTC stamp with milliseconds show that the marker was
  // replaced by a real time.
  EXPECT_EQ(row[0].substr(0, 6), "block@");
  EXPECT_EQ(row[0].size(), 6u + 24u) << row[0];
  // The new mode applies to the next prompt without a restart. New session names are used so that
  // no earlier firing suppresses the answer.
  EXPECT_EQ(decision(kSchemaPrompt, "next"), block("schema", "next"));
  set_mode("warn");
  EXPECT_EQ(decision(kSchemaPrompt, "after"), warn("schema"));
}

// A mode that cannot be read allows every prompt; the mode routes answer
// the failure as a JSON-text 500.
TEST_F(DecisionGate, UnreadableModeAllowsAndTheModeRoutesAnswer500) {
  exec("DROP TABLE app_settings");
  EXPECT_EQ(decision(kSchemaPrompt, "s1"), kAllow);
  EXPECT_TRUE(d().logged("decision-gate: failed to read mode; allowing error=database error: "));
  // No firing was recorded, so a prompt allowed for this reason does not use up the session's one
  // firing of the day.
  EXPECT_TRUE(gate_rows().empty());
  struct Case {
    testing::RawResponse r;
    std::string prefix;
  };
  // The requests are sent while this list is built. The status route is among them because it
  // needs the mode to decide whether a gate can be outstanding.
  const std::vector<Case> cases = {
      {d().get("/settings/decision-gate"), "read decision-gate mode: database error: "},
      {d().put("/settings/decision-gate", R"({"mode":"block"})", "ctl"), "persist decision-gate mode: database error: "},
      {status("s1"), "read decision-gate mode: database error: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, 500) << c.r.body;
    EXPECT_EQ(c.r.header("content-type"), kTextType);
    const auto body = json::parse(c.r.body);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body.at("error").get<std::string>().rfind(c.prefix, 0), 0u) << c.r.body;
  }
}

// "Now" is the state's clock: the status route's today, the argued
// decision's createdAt, the answered mark and the mode's updated_at.
TEST(DecisionGateClock, TodayAndStampsComeFromTheStatesClock) {
  // Calls the handlers directly on an in-process state, because the clock of a daemon in another
  // process can't be replaced from here.
  testing::TempDir dir;
  auto pool = store::open_ledger(dir / "ledger.sqlite");
  ASSERT_TRUE(pool) << pool.error().display();
  AppState state = testfix::stand_in_state("tok", *pool);
  std::string now = "2026-03-10T12:00:00.000Z";
  // The lambda holds `now` by reference, so assigning to the string later moves the state's time.
  state.clock = [&now] { return now; };
  // Done while the clock shows 10 March; the last check of the test expects this stamp to have
  // survived the later move of the clock.
  ASSERT_TRUE(state.set_gate_mode(GateMode::Block));

  const auto deps = Deps::from(state);
  const net::server::Request req;
  const auto status = [&](const std::string& session) {
    const auto answer = decision_gate::status(deps.decision_gate, req, {session});
    EXPECT_TRUE(answer) << answer.error().display();
    // On failure an empty string is returned, so the caller's comparison fails without
    // dereferencing a missing answer.
    return answer ? dadid::json::write(*answer) : std::string();
  };
  // This test runs in whatever zone the machine has. Noon UTC is already the 11th in zones twelve
  // or more hours ahead, so the day is computed and not written out.
  const auto zone = local_day::zone();
  ASSERT_TRUE(zone) << zone.error();
  const auto today = local_day::day_of(now, *zone);
  ASSERT_TRUE(today);

  EXPECT_EQ(decision_gate::decide(deps.decision_gate, {kSchemaPrompt, "s", now}),
            decision_gate::EvaluateResponse::block(decision_gate::ConsequenceClass::Schema, "s"));
  EXPECT_EQ(status("s"), outstanding("s"));
  now = "2026-03-11T12:00:00.000Z";  // a day later in every zone
  EXPECT_EQ(status("s"), kNotOutstanding);

  // observedAt stays on the first day while the clock is now a day ahead. The two sources separate
  // here: observedAt picks the row to clear, and the clock supplies the stamps checked below.
  decision_gate::ArgueBody body{"keep it", "s", "2026-03-10T12:00:00Z"};
  const auto argued = decision_gate::argue(deps.decision_gate, req, body);
  EXPECT_TRUE(argued) << argued.error().display();

  auto conn = pool->acquire();
  ASSERT_TRUE(conn);
  const auto one = [&](const std::string& sql) {
    auto st = (*conn)->prepare(sql, "t");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false)) << sql;
    return st->column_text(0);
  };
  EXPECT_EQ(one("SELECT answered_at FROM gate_suppression WHERE session_id = 's' AND local_day = '" + *today + "'"),
            now);
  EXPECT_EQ(one("SELECT created_at FROM decisions"), now);
  EXPECT_EQ(one("SELECT updated_at FROM app_settings WHERE key = 'decision_gate.mode'"), "2026-03-10T12:00:00.000Z");
}

}  // namespace
}  // namespace dadid::daemon::http
