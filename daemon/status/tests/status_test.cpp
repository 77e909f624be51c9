// The setup checks in-process: real Git repositories, a real ledger file and
// a real HTTP probe on loopback.
#include "daemon/status/status.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/git_repo.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"

namespace dadid::daemon::status {
// Readable failure messages.
void PrintTo(const Check& c, std::ostream* os) {
  *os << "{" << c.name << ", " << check_status_json(c.status) << ", \"" << c.detail << "\", "
      << (c.fix ? "fix \"" + *c.fix + "\"" : std::string("no fix")) << "}";
}
}  // namespace dadid::daemon::status

namespace fs = std::filesystem;
using namespace dadid::daemon;
using namespace dadid::daemon::status;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;
using dadid::testing::run_program;
using dadid::testing::TempDir;
using dadid::testing::write_file;

namespace {

using dadid::testing::git;

// A repository with one commit; returns its head id.
std::string committed_repo(const fs::path& dir) { return dadid::testing::make_repo_with_one_commit(dir); }

// The smallest configuration these checks work from. It watches no repository and names no
// workspace, so a test adds just the parts it is about, and the path given here is the one the
// ledger lines print.
config::Config base_config(const fs::path& ledger) {
  config::Config c;
  c.bearer_token = "t";
  c.bind_addr = "127.0.0.1:4321";
  c.ledger_path = ledger;
  return c;
}

// The path is kept exactly as given, trailing slash included, which one of the assembly cases
// relies on.
config::WatchedRepo watched(const fs::path& p) {
  config::WatchedRepo r;
  r.path = p;
  r.poll_interval_secs = 5;
  return r;
}

// Appends one audit row through the store, as every governed write does.
void append_audit(const store::LedgerPool& pool, const std::string& id, const std::string& occurred_at) {
  // The record is appended inside a transaction, and an error returned from the lambda surfaces in
  // `r`. Only the id and the time vary between rows; target_id stays at its default.
  auto r = pool.with_transaction([&](store::Connection& conn) -> Result<store::AuditRecord> {
    store::AuditRecord rec;
    rec.id = id;
    rec.occurred_at = occurred_at;
    rec.actor = "user:test";
    rec.action = store::AuditAction::kGuidanceIssued;
    return store::AuditStore::append_with_id(conn, rec);
  });
  // A fatal assertion returns from this helper only. The test is marked failed but the caller
  // carries on, so a later mismatch in the row count may just be the echo of a failed append.
  ASSERT_TRUE(r) << r.error().display();
}

// Runs raw SQL past the audit store, which is how the tests damage rows and tables that the store
// itself would keep consistent.
void exec(const store::LedgerPool& pool, const std::string& sql) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn);
  auto r = (*conn)->exec_script(sql, "test");
  ASSERT_TRUE(r) << r.error().display();
}

}  // namespace

TEST(StatusReport, OverallOkFailsOnlyOnFail) {
  StatusReport r;
  // A report with no checks at all counts as good, since nothing in it failed.
  EXPECT_TRUE(r.overall_ok());
  r.checks = {Check::pass("a", "x"), Check::make("b", CheckStatus::Info, "y")};
  EXPECT_TRUE(r.overall_ok());
  r.checks.push_back(Check::with_fix(Check::fail("c", "z"), "fix"));
  EXPECT_FALSE(r.overall_ok());
  // Setting a fix twice replaces the first one; the texts are not joined.
  EXPECT_EQ(Check::with_fix(Check::with_fix(Check::pass("a", "x"), "one"), "two").fix, "two");
}

TEST(StatusReport, HumanFormShowsFixesOnlyUnderFailedChecks) {
  StatusReport r;
  // The four checks cover a fix on a passed check, a fix on a failed one, a failure without a fix,
  // and a fix on an Info check. Only the second may print its fix line.
  r.checks = {Check::with_fix(Check::pass("ledger", "/l"), "unused"),
              Check::with_fix(Check::fail("repo_linked", "bad"), "do this"), Check::fail("audit_chain", "worse"),
              Check::with_fix(Check::make("a_name_longer_than_14", CheckStatus::Info, "i"), "not shown")};
  // Names are padded to 14 columns and followed by one space: "ledger" takes 6, so 9 spaces come
  // before its detail. The last name has 21 characters; it is not cut, it just pushes its detail
  // to the right. The fix line is indented by 9, the width of "  [FAIL] ", so it starts under the
  // name.
  EXPECT_EQ(render_human(r),
            "daziv-ivozer doctor (v0.1.0)\n"
            "  [PASS] ledger         /l\n"
            "  [FAIL] repo_linked    bad\n"
            "         → fix: do this\n"
            "  [FAIL] audit_chain    worse\n"
            "  [INFO] a_name_longer_than_14 i\n");
}

TEST(StatusReport, JsonKeepsKeyOrderAndOmitsAbsentValues) {
  StatusReport r;
  r.capabilities = {"event_no_sync"};
  r.checks = {Check::pass("ledger", "a \"q\""), Check::with_fix(Check::fail("x", "d"), "f")};
  // With no store id and no fix the keys are left out altogether, not written as null. The quotes
  // inside the first detail must come out escaped.
  EXPECT_EQ(render_json(r, false),
            R"({"daemonVersion":"0.1.0","capabilities":["event_no_sync"],"checks":[)"
            R"({"name":"ledger","status":"pass","detail":"a \"q\""},)"
            R"({"name":"x","status":"fail","detail":"d","fix":"f"}]})");
  // Once set, storeId belongs between capabilities and checks. Cutting the list to one check drops
  // the one with a fix, so the indented form is compared without a "fix" key.
  r.store_id = "abc";
  r.checks.resize(1);
  EXPECT_EQ(render_json(r),
            "{\n"
            "  \"daemonVersion\": \"0.1.0\",\n"
            "  \"capabilities\": [\n"
            "    \"event_no_sync\"\n"
            "  ],\n"
            "  \"storeId\": \"abc\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"ledger\",\n"
            "      \"status\": \"pass\",\n"
            "      \"detail\": \"a \\\"q\\\"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(LedgerCheck, EachOutcome) {
  // The outcome passed in decides the result, so no ledger file is made for this path.
  const auto c = base_config("/data/ledger.sqlite");
  EXPECT_EQ(ledger_check(c, LedgerOpened{}), Check::pass("ledger", "/data/ledger.sqlite"));
  EXPECT_EQ(ledger_check(c, LedgerNotFound{}),
            Check::with_fix(Check::fail("ledger", "not found at /data/ledger.sqlite"),
                            "start the daemon (`daziv-ivozer serve --config <cfg>`) to create it"));
  // The detail nests two prefixes: "open failed: " from the check and "database error: " from the
  // error's own display text. Unlike the missing ledger, this failure offers no fix.
  EXPECT_EQ(ledger_check(c, DaemonError::database("boom")), Check::fail("ledger", "open failed: database error: boom"));
}

TEST(Assemble, ConfigurationChecksInOrder) {
  TempDir tmp;
  const std::string head = committed_repo(tmp / "alpha");
  const std::string beta = committed_repo(tmp / "beta");
  auto c = base_config(tmp / "ledger.sqlite");
  // The second path ends in a slash, so its last path component is empty. The repository must
  // still be labelled "beta", while the agent_wired line prints the path as configured, slash and
  // all.
  c.watched_repos = {watched(tmp / "alpha"), watched(tmp.path() / "beta/")};
  // Only beta gets the file, so alpha must not show up in the agent_wired detail.
  write_file(tmp / "beta" / ".mcp.json", R"({"mcpServers":{"x":{"command":"/bin/daziv-ivozer","args":["mcp"]}}})");
  config::WorkspaceConfig ws;
  ws.id = "ws-1";
  ws.control_plane_url = "https://cp.example";
  c.workspace = ws;

  // The ledger and audit checks are handed in ready made, with details "L" and "A" that show where
  // they land: positions 0 and 2. No pool is passed, so the workspace line carries no upload
  // health.
  auto r = assemble(c, Check::pass("ledger", "L"), Check::make("audit_chain", CheckStatus::Info, "A"), "sid");
  EXPECT_EQ(r.capabilities, std::vector<std::string>{"event_no_sync"});
  EXPECT_EQ(r.store_id, "sid");
  ASSERT_EQ(r.checks.size(), 5u);
  EXPECT_EQ(r.checks[0].detail, "L");
  // Each repository appears as its folder name and the first 8 characters of its head id, in
  // configured order.
  EXPECT_EQ(r.checks[1], Check::pass("repo_linked", "alpha@" + head.substr(0, 8) + ", beta@" + beta.substr(0, 8)));
  EXPECT_EQ(r.checks[2].detail, "A");
  EXPECT_EQ(r.checks[3],
            Check::make("agent_wired", CheckStatus::Info, "wired in " + (tmp.path() / "beta/").string()));
  EXPECT_EQ(r.checks[4], Check::make("workspace", CheckStatus::Info, "connected: ws-1"));
}

// A control-plane URL the token may not go to is named in the workspace
// line (a loaded configuration never holds one; the line must not hide it).
TEST(Assemble, RefusedControlPlaneUrlIsShown) {
  TempDir tmp;
  auto c = base_config(tmp / "ledger.sqlite");
  config::WorkspaceConfig ws;
  ws.id = "ws-1";
  ws.control_plane_url = "http://example.com";
  c.workspace = ws;
  // With a null pool there are no upload parts, so the refusal is the only thing after the id.
  EXPECT_EQ(workspace_check(c, nullptr).detail,
            "connected: ws-1; control_plane_url refused: plain http is allowed only for a loopback host "
            "(127.0.0.0/8, ::1 or localhost); use https");
}

TEST(Assemble, RepoFailuresListOnlyTheFailures) {
  TempDir tmp;
  committed_repo(tmp / "good");
  fs::create_directories(tmp / "plain");
  fs::create_directories(tmp / "unborn");
  // This repository opens but has no commit, so it fails at the head lookup, whereas the plain
  // folder already fails at opening. The two failures therefore carry different messages.
  git(tmp / "unborn", {"init", "-q"});
  auto c = base_config(tmp / "ledger.sqlite");
  c.watched_repos = {watched(tmp / "good"), watched(tmp / "plain"), watched(tmp / "unborn")};
  // Position 1 is repo_linked in the fixed order; the checks passed in around it have no influence
  // on it.
  const Check repo = assemble(c, Check::pass("ledger", ""), Check::pass("audit_chain", ""), {}).checks[1];
  EXPECT_EQ(repo.status, CheckStatus::Fail);
  EXPECT_EQ(repo.fix, "ensure each watched_repos path is a git repository");
  const std::string plain = (tmp / "plain").string();
  // Only the beginning is compared, because the text after the last colon is the underlying reason
  // for the failed open.
  EXPECT_TRUE(repo.detail.starts_with(plain + ": sensor error: cannot open repo at " + plain + ": ")) << repo.detail;
  EXPECT_NE(repo.detail.find("; " + (tmp / "unborn").string() + ": sensor error: head_commit: "), std::string::npos)
      << repo.detail;
  // One bad repository fails the whole check, and then the healthy ones are not listed. This
  // search covers the full detail, paths included, so the other folder names must not contain
  // "good".
  EXPECT_EQ(repo.detail.find("good"), std::string::npos) << repo.detail;
}

TEST(Assemble, NothingWatched) {
  const auto r = assemble(base_config("/l"), Check::pass("ledger", ""), Check::pass("audit_chain", ""), {});
  // An empty list is a failure, not a pass with nothing to complain about, because a daemon that
  // watches nothing does no useful work.
  EXPECT_EQ(r.checks[1], Check::with_fix(Check::fail("repo_linked", "no [[watched_repos]] configured — nothing to watch"),
                                         "add a [[watched_repos]] entry (or run `daziv-ivozer init`)"));
  EXPECT_EQ(r.checks[3], Check::make("agent_wired", CheckStatus::Info,
                                     "no watched repo has a daziv-ivozer .mcp.json — run `install-mcp`"));
  EXPECT_EQ(r.checks[4], Check::make("workspace", CheckStatus::Info, "local-only (hosted is opt-in)"));
}

TEST(AgentWired, TextualTestOfTheMcpFile) {
  struct Case {
    const char* content;  // nullptr: no file
    bool wired;
  };
  // Both words have to be present, and either alone is not enough. The last case is not JSON and
  // still counts as wired, which pins the check as a text search and not a parse of the server
  // entries.
  const Case cases[] = {
      {nullptr, false},
      {R"({"mcpServers":{"d":{"command":"daziv-ivozer","args":["mcp"]}}})", true},
      {"daziv-ivozer", false},
      {"mcp only", false},
      {"not json at all: daziv-ivozer mcp", true},
  };
  for (const auto& tc : cases) {
    // Each case gets its own folder, so a file written for one cannot decide the result of
    // another.
    TempDir tmp;
    if (tc.content) write_file(tmp / ".mcp.json", tc.content);
    EXPECT_EQ(check_agent_wired(tmp.path()), tc.wired) << (tc.content ? tc.content : "(none)");
  }
  TempDir tmp;
  fs::create_directories(tmp / ".mcp.json");  // a folder cannot be read as text
  EXPECT_FALSE(check_agent_wired(tmp.path()));
}

TEST(AuditCheck, FollowsTheChainThroughItsStates) {
  TempDir tmp;
  // No pool means the ledger could not be opened, which the ledger check already reports; here it
  // is Info so the same problem is not failed twice.
  EXPECT_EQ(check_audit(std::nullopt), Check::make("audit_chain", CheckStatus::Info, "skipped (ledger unavailable)"));
  auto pool = store::open_ledger(tmp / "ledger.sqlite");
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(check_audit(*pool), Check::make("audit_chain", CheckStatus::Info, "empty (no records yet)"));
  EXPECT_EQ(check_audit_summary(*pool), Check::make("audit_chain", CheckStatus::Info, "empty (no records yet)"));

  append_audit(*pool, "aud-1", "2026-01-01T00:00:00.000Z");
  append_audit(*pool, "aud-2", "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(check_audit(*pool), Check::pass("audit_chain", "2 records, hash chain intact"));
  // The summary only counts rows, so it stays Info even for an intact chain: it cannot vouch for
  // the hashes.
  EXPECT_EQ(check_audit_summary(*pool), Check::make("audit_chain", CheckStatus::Info, "2 records"));

  // A column that repeats the record is not part of the chain.
  exec(*pool, "UPDATE audit SET actor = 'someone else' WHERE id = 'aud-1'");
  // The chain is verified from raw_json, so editing the actor column beside it changes nothing.
  // Code that needs the verified actor has to read it from the record.
  EXPECT_EQ(check_audit(*pool).status, CheckStatus::Pass);

  // From here on the steps build on each other's damage and the row is never repaired, so their
  // order matters. This edit leaves valid JSON with different content: the record still parses,
  // but its hash no longer fits.
  exec(*pool, "UPDATE audit SET raw_json = replace(raw_json, 'user:test', 'user:evil') WHERE id = 'aud-2'");
  EXPECT_EQ(check_audit(*pool),
            Check::with_fix(Check::fail("audit_chain", "hash chain BROKEN"),
                            "do NOT wipe the ledger; capture `daziv-ivozer audit-export` and file a bug"));

  // Now the row cannot be parsed at all, so verification ends in an error instead of a verdict.
  // That is reported with the error text and without the fix given for a broken chain.
  exec(*pool, "UPDATE audit SET raw_json = 'not json' WHERE id = 'aud-2'");
  const Check broken = check_audit(*pool);
  EXPECT_EQ(broken.status, CheckStatus::Fail);
  EXPECT_TRUE(broken.detail.starts_with("verify error: database error: deserialize audit: ")) << broken.detail;
  EXPECT_FALSE(broken.fix);

  // Without the table even counting fails, so the full walk and the summary must give the same
  // failed check.
  exec(*pool, "DROP TABLE audit");
  const Check gone = check_audit(*pool);
  EXPECT_EQ(gone, Check::fail("audit_chain", "read failed: no such table: audit"));
  EXPECT_EQ(check_audit_summary(*pool), gone);
}

TEST(BuildReport, MissingLedgerIsReportedAndNotCreated) {
  TempDir tmp;
  // The parent folder is missing too, so the last assertion also catches a report that creates
  // directories on its way to the file.
  const auto c = base_config(tmp / "data" / "ledger.sqlite");
  const auto r = build_report(c);
  EXPECT_EQ(r.checks[0].detail, "not found at " + (tmp / "data" / "ledger.sqlite").string());
  EXPECT_EQ(r.checks[2], Check::make("audit_chain", CheckStatus::Info, "skipped (ledger unavailable)"));
  EXPECT_FALSE(r.store_id);
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(BuildReport, OpenLedgerGivesStoreIdAndLiveReportMatches) {
  TempDir tmp;
  const auto c = base_config(tmp / "ledger.sqlite");
  // The ledger has to be created first, since building a report never does so. This pool stays
  // open while build_report opens the same file a second time.
  auto pool = store::open_ledger(c.ledger_path);
  ASSERT_TRUE(pool);
  append_audit(*pool, "aud-1", "2026-01-01T00:00:00.000Z");
  const auto r = build_report(c);
  EXPECT_EQ(r.checks[0], Check::pass("ledger", c.ledger_path.string()));
  EXPECT_EQ(r.checks[2].detail, "1 records, hash chain intact");
  ASSERT_TRUE(r.store_id);
  EXPECT_EQ(r.store_id->size(), 32u);

  const auto live = build_report_live(c, *pool);
  EXPECT_EQ(live.store_id, r.store_id);
  EXPECT_EQ(live.checks[0], r.checks[0]);
  // Same ledger, different audit line: the full report walks the chain and passes it, the live one
  // only counts and stays Info.
  EXPECT_EQ(live.checks[2], Check::make("audit_chain", CheckStatus::Info, "1 records"));
  // The live report holds just the five assembled checks; daemon_running is not among them.
  EXPECT_EQ(live.checks.size(), 5u);

  // With the identity row gone the report is still built and simply has no store id. Opening the
  // ledger again does not put the row back.
  exec(*pool, "DELETE FROM store_identity");
  EXPECT_FALSE(build_report(c).store_id);
}

TEST(BuildReport, UnopenableLedgerIsAFailedCheck) {
  TempDir tmp;
  write_file(tmp / "ledger.sqlite", std::string(4096, 'x'));  // not a database
  // The file exists, so this must come out as "open failed" and not as "not found"; the audit
  // check is skipped just as for a missing ledger.
  const auto r = build_report(base_config(tmp / "ledger.sqlite"));
  EXPECT_EQ(r.checks[0].status, CheckStatus::Fail);
  EXPECT_TRUE(r.checks[0].detail.starts_with("open failed: database error: ")) << r.checks[0].detail;
  EXPECT_EQ(r.checks[2].detail, "skipped (ledger unavailable)");
}

TEST(DaemonProbe, AnswersOfTheHealthRoute) {
  struct Case {
    int status;
    Check expected;
  };
  // Any 2xx passes, while a redirect is as unhealthy as a 503. The empty Check for 200 and 204 is
  // never compared: the real expectation contains the port, which is known only once the server
  // runs.
  for (const Case& tc : {Case{200, Check{}}, Case{204, Check{}}, Case{503, Check::fail("daemon_running", "unhealthy: HTTP 503")},
                         Case{302, Check::fail("daemon_running", "unhealthy: HTTP 302")}}) {
    // A new server for each case starts with an empty request list, which the count of exactly one
    // below depends on.
    MockHttpServer server([&](const RecordedRequest&) { return MockResponse{tc.status, "ok", "text/plain"}; });
    auto c = base_config("/l");
    c.bind_addr = "127.0.0.1:" + std::to_string(server.port());
    const Check got = check_daemon_running(c);
    if (tc.status < 300) {
      EXPECT_EQ(got, Check::pass("daemon_running", "responding at " + c.bind_addr));
    } else {
      EXPECT_EQ(got, tc.expected);
    }
    // One request per probe means no retry after a bad status.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/health");
  }
}

TEST(DaemonProbe, NothingListening) {
  auto c = base_config("/l");
  // The port has to be one where nothing listens, so that the connection itself fails. That case
  // gets a fix, unlike an unhealthy answer, where a daemon is already running.
  c.bind_addr = "127.0.0.1:" + std::to_string(dadid::testing::closed_loopback_port());
  EXPECT_EQ(check_daemon_running(c),
            Check::with_fix(Check::fail("daemon_running", "not running at " + c.bind_addr),
                            "start it: `daziv-ivozer serve --config <cfg>`"));
}

TEST(DaemonProbe, OnlyABareLoopbackAddressIsProbed) {
  MockHttpServer server;
  const std::string port = std::to_string(server.port());
  // Each of these would make the URL name a host or path other than the
  // daemon's own health route.
  for (const std::string& bind : {"127.0.0.1:" + port + "@127.0.0.1:" + port, "127.0.0.1:" + port + "/x?",
                                 "127.0.0.1:" + port + "#", std::string("127.0.0.1:")}) {
    auto c = base_config("/l");
    c.bind_addr = bind;
    EXPECT_EQ(check_daemon_running(c),
              Check::with_fix(Check::fail("daemon_running", "not running at " + bind),
                              "start it: `daziv-ivozer serve --config <cfg>`"));
  }
  // The first three values carry the port this server really listens on, so a probe sent to any of
  // them would leave a request here. An empty list shows they were turned down before connecting.
  EXPECT_TRUE(server.requests().empty());
}
