// Memory-draft review and memory deletion over real HTTP on the built
// daemon and its ledger: the list, accept and reject with their audit rows
// and atoms, and the two-phase deletion with its share-marker withdrawal,
// under each memory back end. The audit chain stays intact after every run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon_process.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using protocol::SessionMemoryDraft;

// The accept check reports each draft field that holds this text, so tests plant it in a field to
// get a draft blocked.
constexpr char kSecret[] = "AKIA0123456789ABCDEF";
// Tests that expect a stored atom or a completed deletion on the built daemon pass this to
// start(). With no extra config the daemon answers ingest and deletion with the stub provider's
// errors.
constexpr char kSqlite[] = "memory_backend = \"sqlite\"\n";

// Builds a draft that passes the accept checks: it has content and evidence and holds no secret.
// Tests then spoil one part at a time. The ids follow from the session: "s1" gives "draft_s1", and
// accepting that gives the memory "mem_s1".
SessionMemoryDraft draft(const std::string& session, const std::string& created_at = "2026-03-01T10:00:00.000Z") {
  SessionMemoryDraft d;
  d.id = "draft_" + session;
  d.session_id = session;
  d.problem = "flaky login test";
  d.working_approach = "wait for the token refresh";
  d.failed_approaches = {"retry three times", "longer sleep"};
  d.outcome = "test green for a week";
  d.evidence_refs = {"evt_1", "art_2"};
  d.redaction_policy_version = "v1";
  d.created_at = created_at;
  return d;
}

// The daemon runs as its own program, while the tests seed and inspect its ledger through a second
// pool on the same file. A test writes its starting rows, sends a request, then compares the
// answer with what the ledger holds. start() has to come first, since the daemon and pool helpers
// dereference optionals that it fills.
class MemoryReview : public ::testing::Test {
 protected:
  // The order matters: the pool opens the ledger whose path the started daemon reports.
  void start(const std::string& extra_config = "") {
    daemon_.emplace(tmp_.path(), extra_config);
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
  }
  // Every run leaves the audit chain whole.
  void TearDown() override {
    // A test that never called start() has no ledger to check, and audit() below would dereference
    // an empty pool_.
    if (!daemon_) return;
    // The daemon goes before the doctor run looks at the ledger. The pool stays, because audit()
    // still reads through it.
    daemon_.reset();
    // HOME points into the temporary directory, so the run does not depend on the user's own
    // files. NO_COLOR asks for plain output, as colour codes could split the phrase searched for
    // below.
    const auto doctor = testing::run_program(testing::bin_path("daziv-ivozer"),
                                             {"doctor", "--config", (tmp_.path() / "config.toml").string()},
                                             {{"HOME", (tmp_.path() / "home").string()}, {"NO_COLOR", "1"}});
    // A run that wrote no audit row leaves the chain empty.
    const std::string chain = audit().empty() ? "audit_chain    empty" : "hash chain intact";
    // Both output streams are searched as one text, so it does not matter which of them carries
    // the chain line.
    EXPECT_NE((doctor.out + doctor.err).find(chain), std::string::npos) << doctor.out << doctor.err;
  }

  testfix::DaemonProcess& daemon() { return *daemon_; }
  // Writes to the draft table directly, not over HTTP. An ASSERT inside a helper returns from the
  // helper only, so the test body goes on after a failed insert.
  void seed(const SessionMemoryDraft& d) { ASSERT_TRUE(store::DraftStore(*pool_).insert(d).has_value()) << d.id; }
  // The repository and origin given here come back on the atom when a draft of this session is
  // accepted: "app" and kImport end up as source_repo "app" and origin "import".
  void seed_session(const std::string& id, std::optional<std::string> repo, protocol::SessionOrigin origin) {
    protocol::AgentSession s;
    s.id = id;
    s.repo = std::move(repo);
    s.started_at = "2026-03-01T09:00:00.000Z";
    s.redaction_policy_version = "v1";
    s.origin = origin;
    ASSERT_TRUE(store::AgentSessionStore(*pool_).upsert_session(s).has_value());
  }
  testing::RawResponse accept(const std::string& id) { return daemon().request("POST", "/drafts/" + id + "/accept", "tok"); }
  testing::RawResponse reject(const std::string& id) { return daemon().request("POST", "/drafts/" + id + "/reject", "tok"); }
  // The id goes into the path as it stands, so a caller has to percent-encode spaces and slashes
  // itself.
  testing::RawResponse del(const std::string& id) { return daemon().request("DELETE", "/memories/" + id, "tok"); }

  // Returns the first column of each row as text. NULL becomes "<null>", which keeps it apart from
  // an empty string. The checks are EXPECTs because ASSERT cannot be used in a function that
  // returns a value.
  std::vector<std::string> texts(const std::string& sql) const {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "texts");
    EXPECT_TRUE(st.has_value()) << sql;
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_optional_text(0).value_or("<null>"));
    return out;
  }
  std::string text(const std::string& sql) const {
    const auto rows = texts(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  // Runs a script of one or more statements past the stores, for states a test cannot reach
  // through them, such as broken JSON or a trigger that refuses deletes.
  void exec(const std::string& sql) const {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->exec_script(sql, "exec").has_value()) << sql;
  }
  // Oldest row first, so rows[0] is the first thing the test caused and back() the latest.
  // TearDown calls this too, which is why it must work after the daemon is gone.
  std::vector<protocol::AuditRecord> audit() const {
    std::vector<protocol::AuditRecord> out;
    for (const auto& raw : texts("SELECT raw_json FROM audit ORDER BY sequence")) {
      out.push_back(store::read_audit_json(raw).value());
    }
    return out;
  }
  // Status, reviewer and review time of a draft row.
  std::string review_columns(const std::string& id) const {
    // In SQL, joining NULL to a string gives NULL, so without COALESCE an unreviewed row would
    // come back as "<null>". With it the row reads "unreviewed|-|-".
    return text("SELECT status || '|' || COALESCE(reviewer, '-') || '|' || COALESCE(reviewed_at, '-') FROM "
                "session_memory_drafts WHERE id = '" + id + "'");
  }
  // Asks a provider on the test's own pool, not the daemon, so it sees what was really stored. The
  // value() unwraps the call's result; the optional that remains is empty when there is no such
  // atom.
  std::optional<protocol::MemoryAtom> atom(const std::string& id) const {
    return memory::SqliteMemoryProvider(*pool_).get(id).value();
  }
  // std::get throws when an evidence entry is of another kind, so use this only on rows whose
  // evidence is all URLs, as the deletion rows are here.
  static std::vector<std::string> urls(const protocol::AuditRecord& r) {
    std::vector<std::string> out;
    for (const auto& e : r.evidence) out.push_back(std::get<protocol::EvidenceRef::Url>(e.value).url);
    return out;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the pool and the
  // daemon that use files in it. Keep it declared first.
  testing::TempDir tmp_;
  // A stand-in hosted memory service; it outlives the daemon.
  std::optional<testing::MockHttpServer> hosted_;
  // Optional because each test chooses its configuration in its own body, after the fixture has
  // been built.
  std::optional<testfix::DaemonProcess> daemon_;
  std::optional<store::LedgerPool> pool_;
};

// Eight drafts go in and four come out: three are reviewed and one cannot be decoded. The order is
// by creation time, then by id, so s_old leads and a, b, c follow although they were stored as c,
// a, b.
TEST_F(MemoryReview, ListShowsOnlyUnreviewedDraftsOldestFirstAndSkipsUndecodableRows) {
  start();
  // Three at one instant, stored out of id order, and an older one.
  for (const auto* s : {"s_c", "s_a", "s_b"}) seed(draft(s, "2026-03-02T00:00:00.000Z"));
  seed(draft("s_old", "2026-03-01T00:00:00.000Z"));
  for (const auto* s : {"s_acc", "s_cor", "s_rej"}) seed(draft(s, "2026-03-01T00:00:00.000Z"));
  // The reviews are made through the store because this daemon runs on the stub back end, where an
  // accept over HTTP fails at the ingest.
  ASSERT_TRUE(store::DraftStore(*pool_).accept("draft_s_acc", "local", "2026-03-03T00:00:00.000Z").has_value());
  ASSERT_TRUE(store::DraftStore(*pool_)
                  .transition("draft_s_cor", "local", "2026-03-03T00:00:00.000Z", protocol::DraftStatus::kCorrected,
                              protocol::AuditAction::kDraftCorrected)
                  .has_value());
  ASSERT_TRUE(store::DraftStore(*pool_)
                  .transition("draft_s_rej", "local", "2026-03-03T00:00:00.000Z", protocol::DraftStatus::kRejected,
                              protocol::AuditAction::kDraftRejected)
                  .has_value());
  seed(draft("s_bad", "2026-03-01T00:00:00.000Z"));
  // Only the JSON text is cut short. The row's status column still says unreviewed, so the row
  // counts as waiting and fails only when it is decoded.
  exec("UPDATE session_memory_drafts SET raw_json = '{\"id\":\"draft_s_bad\",\"oops\":' WHERE id = 'draft_s_bad'");

  const auto r = daemon().get("/drafts");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  const auto listed = json::parse(r.body);
  for (const auto& d : listed.at("drafts")) ids.push_back(d.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"draft_s_old", "draft_s_a", "draft_s_b", "draft_s_c"}));
  // Keys in byte order inside the draft too.
  EXPECT_EQ(r.body.rfind(R"({"drafts":[{"createdAt":"2026-03-01T00:00:00.000Z","evidenceRefs":["evt_1","art_2"],)"
                         R"("extractor":"structured","failedApproaches":)", 0),
            0u)
      << r.body;
  // The list still answers 200 without the broken row, so the log line is where its id shows up.
  EXPECT_TRUE(daemon().logged("skipping undecodable draft row; re-extract or delete it draft_id=draft_s_bad"));
}

TEST_F(MemoryReview, RefusedAcceptsAnswer409AndChangeNothing) {
  start(kSqlite);
  auto blank = draft("s_blank");
  // Spaces, not an empty string: the check has to count a blank problem as no problem.
  blank.problem = "   ";
  blank.working_approach.reset();
  blank.failed_approaches.clear();
  blank.outcome.reset();
  // Evidence is present, so the refusal can come only from the lack of content. The s_noev draft
  // below is the reverse case, with content but no evidence.
  blank.evidence_refs = {"evt_1"};
  seed(blank);
  auto secret = draft("s_secret");
  secret.outcome = std::string("deployed with key ") + kSecret;
  // The secret sits in the second entry, so looking at the first alone would miss it. The expected
  // answer names the fields and does not repeat the secret.
  secret.conventions = {"use tabs", std::string("key ") + kSecret};
  seed(secret);
  auto no_evidence = draft("s_noev");
  no_evidence.evidence_refs.clear();
  seed(no_evidence);

  struct Case {
    std::string id;
    std::string body;
  };
  // The bodies are compared whole, so these texts are part of what the route promises. An unknown
  // id answers 409 like the policy refusals but carries the "database error" prefix.
  const std::vector<Case> cases{
      {"draft_s_blank", "policy rejected: draft draft_s_blank is not memory-worthy: no problem/working_approach/outcome"},
      {"draft_s_secret",
       "policy rejected: draft draft_s_secret blocked: secrets detected in fields [outcome, conventions]"},
      {"draft_s_noev", "policy rejected: draft draft_s_noev is not memory-worthy: no evidence_refs"},
      {"draft_none", "database error: draft not found: draft_none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = accept(c.id);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // DISTINCT folds the three untouched drafts into one line. A single stamped row would add a
  // second line, such as "accepted|local".
  EXPECT_EQ(texts("SELECT DISTINCT status || '|' || COALESCE(reviewer, '-') FROM session_memory_drafts"),
            std::vector<std::string>{"unreviewed|-"});
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(text("SELECT COUNT(*) FROM memory_atoms"), "0");
}

TEST_F(MemoryReview, AcceptStoresTheAtomOnceAndRecordsTheReview) {
  start(kSqlite);
  // Only s1 gets a session row. s2 is left without one on purpose, to show what the atom carries
  // when the session is unknown.
  seed_session("s1", "app", protocol::SessionOrigin::kImport);
  seed(draft("s1"));
  auto lean = draft("s2");
  lean.working_approach.reset();
  lean.failed_approaches.clear();
  seed(lean);

  const auto r = accept("draft_s1");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json::parse(r.body);
  EXPECT_EQ(body.at("ingestedMemoryId"), "mem_s1");
  EXPECT_EQ(body.at("draft").at("status"), "accepted");
  EXPECT_EQ(r.body.rfind(R"({"draft":{"createdAt":)", 0), 0u) << r.body;
  // Byte for byte the generic writer's text of the stamped draft.
  const auto stamped = store::DraftStore(*pool_).get("draft_s1");
  ASSERT_TRUE(stamped.has_value() && stamped->has_value());
  EXPECT_EQ(r.body, dadid::json::write_value({{"draft", protocol::to_value(**stamped)}, {"ingestedMemoryId", "mem_s1"}}));

  // The row, its audit row and the atom share one review time.
  const auto columns = review_columns("draft_s1");
  ASSERT_EQ(columns.rfind("accepted|local|", 0), 0u) << columns;
  // What follows the 15 characters of "accepted|local|" is the review time. A UTC time with
  // milliseconds, like 2026-03-01T10:00:00.000Z, is 24 characters long.
  const std::string at = columns.substr(std::string("accepted|local|").size());
  EXPECT_TRUE(at.ends_with("Z") && at.size() == 24) << at;
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  // The audit id is a hash of the action, the draft id and the review time, so the test can work
  // it out from the row's own stamp.
  EXPECT_EQ(rows[0].id, "aud_draft_" + sha256_hex("draft_accepted|draft_s1|" + at));
  EXPECT_EQ(rows[0].actor, "local");
  EXPECT_EQ(rows[0].action, protocol::AuditAction::kDraftAccepted);
  EXPECT_EQ(rows[0].target_id, "draft_s1");
  EXPECT_EQ(rows[0].occurred_at, at);
  EXPECT_EQ(rows[0].evidence.size(), 2u);
  EXPECT_FALSE(rows[0].workspace_id.has_value());

  const auto stored = atom("mem_s1");
  ASSERT_TRUE(stored.has_value());
  // One line per field that is present, with failed approaches joined by "; ". A missing field
  // leaves no empty line, as the two-line content of mem_s2 further down shows.
  EXPECT_EQ(stored->content,
            "Problem: flaky login test\nWorking approach: wait for the token refresh\n"
            "Failed approaches: retry three times; longer sleep\nOutcome: test green for a week");
  EXPECT_EQ(stored->source_repo, std::optional<std::string>("app"));
  // The atom is dated by its review, not by the draft's own creation time of
  // 2026-03-01T10:00:00.000Z.
  EXPECT_EQ(stored->created_at, at);
  EXPECT_EQ(stored->tags, std::vector<std::string>{"session-memory"});
  ASSERT_TRUE(stored->provenance.has_value());
  EXPECT_EQ(stored->provenance->session_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(stored->provenance->origin, std::optional<std::string>("import"));

  // The route stores no decision; that is the agent tool's extra step.
  EXPECT_EQ(text("SELECT COUNT(*) FROM decisions"), "0");

  // The second accept is refused on the draft's status, so it adds no audit row and the count
  // stays at one.
  const auto again = accept("draft_s1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "database error: draft draft_s1 is not unreviewed (status: accepted)");
  EXPECT_EQ(audit().size(), 1u);

  // A session the ledger does not know: no repository, captured.
  ASSERT_EQ(accept("draft_s2").status, 200);
  const auto unknown = atom("mem_s2");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->content, "Problem: flaky login test\nOutcome: test green for a week");
  EXPECT_FALSE(unknown->source_repo.has_value());
  EXPECT_EQ(unknown->provenance->origin, std::optional<std::string>("capture"));
}

// A back end that cannot take the memory leaves the draft waiting: listed,
// unstamped, without an audit row, and the accept can be tried again.
TEST_F(MemoryReview, WithTheStubBackEndAFailedIngestLeavesTheDraftUnreviewed) {
  start();
  seed(draft("s1"));
  // Two tries, because one could not show that the first left no mark: had it stamped the draft,
  // the second would answer 409 instead of the same 500.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto r = accept("draft_s1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "internal: ingest atom mem_s1: unsupported memory operation: ingest (stub provider)");
  }
  EXPECT_EQ(review_columns("draft_s1"), "unreviewed|-|-");
  EXPECT_TRUE(audit().empty());
  const auto listed = json::parse(daemon().get("/drafts").body);
  ASSERT_EQ(listed.at("drafts").size(), 1u);
  EXPECT_EQ(listed.at("drafts")[0].at("id"), "draft_s1");
  // Refusals still come before the ingest.
  auto secret = draft("s2");
  secret.outcome = std::string("key ") + kSecret;
  seed(secret);
  const auto refused = accept("draft_s2");
  // On this back end a draft that reaches the ingest answers 500, so a 409 proves that the secret
  // check ran before it.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "policy rejected: draft draft_s2 blocked: secrets detected in fields [outcome]");
}

// The hosted back end refuses the first ingest: the draft stays unreviewed,
// and the next accept stores the memory and commits the review.
TEST_F(MemoryReview, AnAcceptRetriedAfterAFailedIngestSucceeds) {
  // Shared with the mock, which outlives this body.
  auto ingests = std::make_shared<std::atomic<int>>(0);
  // The mock has to run before start(), because its address goes into the daemon's configuration.
  hosted_.emplace([ingests](const testing::RecordedRequest& req) {
    // Capabilities are answered the same way each time, so the failure under test comes from the
    // ingest alone.
    if (req.target == "/v1/capabilities") {
      return testing::MockResponse{200, R"({"version":1,"ingest_modes":["verbatim","text"],"search":true,)"
                                        R"("retrieval":"semantic","deterministic_fast_path":true,)"
                                        R"("extensions":{"health":true,"versioning":true}})"};
    }
    // fetch_add returns the count before adding: the first ingest sees 0 and falls through to the
    // 503, the second sees 1 and gets the 200. The target is tested first, so other requests do
    // not move the counter.
    if (req.target == "/v1/memories/ingest/quick" && ingests->fetch_add(1) > 0) {
      return testing::MockResponse{200, R"({"stored_memory_ids":["m1"]})"};
    }
    return testing::MockResponse{503, "{}"};
  });
  start("memory_backend = \"vivuzedirivu\"\n[vivuzedirivu]\nbase_url = \"" + hosted_->base_url() +
        "\"\napi_key = \"k\"\nuser_id = \"u\"\nsource_site = \"s\"\n");
  seed(draft("s1"));
  const auto failed = accept("draft_s1");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("internal: ingest atom mem_s1: ")) << failed.body;
  EXPECT_EQ(review_columns("draft_s1"), "unreviewed|-|-");
  EXPECT_TRUE(audit().empty());

  const auto again = accept("draft_s1");
  ASSERT_EQ(again.status, 200) << again.body;
  // The answer carries the id derived from the session, not the "m1" that the service returned for
  // its stored memory.
  EXPECT_EQ(json::parse(again.body).at("ingestedMemoryId"), "mem_s1");
  EXPECT_EQ(review_columns("draft_s1").rfind("accepted|local|", 0), 0u);
  EXPECT_EQ(audit().size(), 1u);
  // One ingest request per accept. A hidden second try within the first accept would have met the
  // 200, and the 500 above would not have appeared.
  EXPECT_EQ(ingests->load(), 2);
}

TEST_F(MemoryReview, RejectStampsTheDraftWithoutTheAcceptChecks) {
  start(kSqlite);
  auto secret = draft("s1");
  // An accept would be blocked for this field. Rejecting has to work all the same, or such a draft
  // could never leave the list.
  secret.outcome = kSecret;
  seed(secret);
  const auto unknown = reject("draft_none");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, "database error: draft not found: draft_none");

  const auto r = reject("draft_s1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(review_columns("draft_s1").rfind("rejected|local|", 0), 0u);
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, protocol::AuditAction::kDraftRejected);
  EXPECT_EQ(rows[0].actor, "local");

  // A reviewed draft is final for both routes: neither a second reject nor a later accept gets
  // through.
  EXPECT_EQ(reject("draft_s1").body, "database error: draft draft_s1 is not unreviewed (status: rejected)");
  EXPECT_EQ(accept("draft_s1").status, 409);
  EXPECT_EQ(daemon().get("/drafts").body, R"({"drafts":[]})");
}

TEST_F(MemoryReview, DeletionWithdrawsTheMemoryAndEveryShareMarker) {
  start(kSqlite);
  seed(draft("s1"));
  ASSERT_EQ(accept("draft_s1").status, 200);
  // The mem_s2 rows are the control: they share workspace ws-a with mem_s1, so a withdrawal that
  // matched on the workspace would remove them too.
  exec("INSERT INTO shared_memories (memory_id, workspace_id, shared_at) VALUES "
       "('mem_s1', 'ws-a', 't'), ('mem_s1', 'ws-b', 't'), ('mem_s2', 'ws-a', 't');"
       "INSERT INTO share_approvals (memory_id, workspace_id, approver, approved_at) VALUES "
       "('mem_s1', 'ws-a', 'mcp-local:dev', 't'), ('mem_s2', 'ws-a', 'mcp-local:dev', 't')");

  const auto r = del("mem_s1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"memoryId":"mem_s1","memoryRemoved":true})");
  EXPECT_FALSE(atom("mem_s1").has_value());
  // UNION ALL keeps duplicates, so the survivor of each table shows up as its own entry. A plain
  // UNION would merge the two equal strings and hide a loss in one table.
  EXPECT_EQ(texts("SELECT memory_id || '/' || workspace_id FROM shared_memories UNION ALL "
                  "SELECT memory_id || '/' || workspace_id FROM share_approvals"),
            (std::vector<std::string>{"mem_s2/ws-a", "mem_s2/ws-a"}));

  const auto rows = audit();
  ASSERT_EQ(rows.size(), 3u);  // the accept, then both phases
  const auto& intent = rows[1];
  const auto& done = rows[2];
  EXPECT_EQ(intent.action, protocol::AuditAction::kMemoryDeleted);
  EXPECT_EQ(intent.actor, "user:local");
  EXPECT_EQ(intent.target_id, "mem_s1");
  EXPECT_TRUE(intent.id.starts_with("aud_del_"));
  EXPECT_EQ(urls(intent), std::vector<std::string>{"dadid://delete/phase/intent"});
  EXPECT_EQ(urls(done), (std::vector<std::string>{"dadid://delete/phase/completed", "dadid://delete/memory/removed"}));
  // Both phases carry one time, so their order comes from the ledger's sequence and from the hash
  // link checked next, not from the clock.
  EXPECT_EQ(intent.occurred_at, done.occurred_at);
  EXPECT_EQ(done.prev_record_hash, std::optional<std::string>(intent.record_hash));

  // Nothing there: the local back end does not mind, both phases are written.
  const auto none = del("mem_none");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"memoryId":"mem_none","memoryRemoved":true})");
  // Three rows from before plus an intent and a completion for this deletion.
  EXPECT_EQ(audit().size(), 5u);

  // The decoded path segment is the id, untrimmed, in the answer and as the audit target.
  const auto odd = del("%20mem%2Fx%20");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, R"({"memoryId":" mem/x ","memoryRemoved":true})");
  EXPECT_EQ(audit().back().target_id, " mem/x ");
}

TEST_F(MemoryReview, AFailedMarkerWithdrawalKeepsBothTablesAndLeavesTheIntentOnly) {
  start(kSqlite);
  // The trigger fires per deleted row, so m1 needs its share_approvals row for the refusal to
  // happen. RAISE's text "refused" comes back at the end of the answer.
  exec("INSERT INTO shared_memories (memory_id, workspace_id, shared_at) VALUES ('m1', 'ws-a', 't'), "
       "('m1', 'ws-b', 't');"
       "INSERT INTO share_approvals (memory_id, workspace_id, approver, approved_at) VALUES "
       "('m1', 'ws-a', 'mcp-local:dev', 't');"
       "CREATE TRIGGER refuse BEFORE DELETE ON share_approvals BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto r = del("m1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: database error: delete share_approvals m1: refused");
  // The shared_memories delete ran first and went back with the rest.
  EXPECT_EQ(text("SELECT COUNT(*) FROM shared_memories"), "2");
  EXPECT_EQ(text("SELECT COUNT(*) FROM share_approvals"), "1");
  // The intent row survives although the marker deletes were rolled back, so it was committed
  // apart from them. With no completed row after it, the ledger shows a deletion that began and
  // did not finish.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(urls(rows[0]), std::vector<std::string>{"dadid://delete/phase/intent"});
}

// The stub is refused before the intent is written, unlike the hosted case below, which gets past
// that check. TearDown therefore expects an empty chain here.
TEST_F(MemoryReview, DeletionWithTheStubBackEndWritesNothing) {
  start();
  const auto r = del("mem_s1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: unsupported memory operation: delete_memory: provider 'stub' has no lifecycle support");
  EXPECT_TRUE(audit().empty());
}

TEST_F(MemoryReview, DeletionWithTheHostedBackEndStopsAfterTheIntent) {
  // The hosted service passes the capability check and then cannot delete.
  hosted_.emplace([](const testing::RecordedRequest& req) {
    if (req.target == "/v1/capabilities") {
      return testing::MockResponse{200, R"({"version":1,"ingest_modes":["verbatim","text"],"search":true,)"
                                        R"("retrieval":"semantic","deterministic_fast_path":true,)"
                                        R"("extensions":{"health":true,"versioning":true}})"};
    }
    return testing::MockResponse{500, "{}"};
  });
  start("memory_backend = \"vivuzedirivu\"\n[vivuzedirivu]\nbase_url = \"" + hosted_->base_url() +
        "\"\napi_key = \"k\"\nuser_id = \"u\"\nsource_site = \"s\"\n");
  const auto r = del("mem_s1");
  EXPECT_EQ(r.status, 500);
  // Only the start of the message is compared, so the adapter's further wording may change without
  // breaking this test.
  EXPECT_EQ(r.body.rfind("internal: unsupported memory operation: delete (vivuzedirivu adapter", 0), 0u) << r.body;
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(urls(rows[0]), std::vector<std::string>{"dadid://delete/phase/intent"});
}

// A state whose memory back end is swapped for a failing one.
class MemoryReviewInProcess : public testfix::IntakeServer {};

// Takes nothing: every ingest fails with the error it is set to.
class RefusingIngest final : public memory::MemoryProvider {
 public:
  // The test changes this through its own pointer to the provider the server uses, so write it
  // only between requests. "unset" would show up in the answer if a case forgot to set it.
  DaemonError error = DaemonError::database("unset");

  memory::ProviderCapabilities capabilities() const override { return {"refusing"}; }
  // The lookups succeed with nothing found, so an error seen in a test can come only from ingest
  // or delete_.
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent&, memory::Seeds) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view, memory::Seeds, std::uint64_t) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<void> ingest(const protocol::MemoryAtom&) const override { return fail(error); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view) const override {
    return std::optional<protocol::MemoryAtom>{};
  }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t) const override {
    return std::vector<protocol::MemoryAtom>{};
  }
  Result<void> delete_(std::string_view) const override { return fail(error); }
};

// Only a refused review answers 409: a back end's failure to store the atom
// is 500 whatever its kind, a policy rejection included, and the draft
// stays unreviewed.
TEST_F(MemoryReviewInProcess, AnIngestFailureOfAnyKindAnswers500WithItsStep) {
  struct Case {
    DaemonError error;
    std::string body;
  };
  // The policy rejection is the telling case: the same kind answers 409 when the review itself
  // refuses, but here it comes from the back end and must be 500.
  const std::vector<Case> cases = {
      {DaemonError::policy_rejected("refused upstream"), "internal: ingest atom mem_s1: policy rejected: refused upstream"},
      {DaemonError::http("503 from the service"), "internal: ingest atom mem_s1: http error: 503 from the service"},
      {DaemonError::duplicate("mem_s1"), "internal: ingest atom mem_s1: duplicate constraint: mem_s1"},
  };
  const auto refusing = std::make_shared<RefusingIngest>();
  AppState state = base_state();
  // Swapped before the state is moved into the server. The test keeps its own shared pointer so
  // that it can change the error later.
  state.memory = refusing;
  start(std::move(state));
  // One draft serves all the cases. That works only because each failure leaves it unreviewed; a
  // stamped draft would turn the next answer into a 409.
  ASSERT_TRUE(store::DraftStore(*pool_).insert(draft("s1")).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    refusing->error = c.error;
    const auto r = testing::raw_http(server_->port(), "POST /drafts/draft_s1/accept HTTP/1.1\r\nHost: a\r\n"
                                                      "Authorization: Bearer tok\r\nContent-Length: 0\r\n"
                                                      "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts WHERE status = 'unreviewed'"), 1);
  }
  // Checked once after the loop, so it covers all three failures together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
}

}  // namespace
}  // namespace dadid::daemon::http
