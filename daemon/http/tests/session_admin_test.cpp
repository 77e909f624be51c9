// GET /sessions and DELETE /sessions/:session_id over real HTTP on a real
// ledger: the list's order and limit, and the deletion's audit rows, memory
// back end phase and all-or-nothing cascade.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/secrets/artifact_cipher.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/draft_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

// The values are pasted in without escaping, so they must hold no quotes or backslashes.
std::string admin_session_json(const std::string& id, const std::string& started) {
  return R"({"id":")" + id + R"(","agent":"codex","startedAt":")" + started +
         R"(","redactionPolicyVersion":"v1","title":"t"})";
}

// Reports lifecycle support and fails every delete.
class RefusingProvider final : public memory::MemoryProvider {
 public:
  memory::ProviderCapabilities capabilities() const override {
    auto c = stub_.capabilities();
    // With this flag set, the deletion calls delete_(); the plain stub without it ends in
    // "pending_unsupported" instead.
    c.supports_lifecycle = true;
    return c;
  }
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent& e, memory::Seeds s) const override {
    return stub_.hits_for_event(e, s);
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view q, memory::Seeds s, std::uint64_t n) const override {
    return stub_.search(q, s, n);
  }
  Result<void> ingest(const protocol::MemoryAtom& a) const override { return stub_.ingest(a); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view id) const override { return stub_.get(id); }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t n) const override { return stub_.list_recent(n); }
  Result<void> delete_(std::string_view) const override {
    return std::unexpected(DaemonError::network("memory service unreachable"));
  }

 private:
  memory::StubMemoryProvider stub_;
};

secrets::ArtifactKey admin_test_key() {
  secrets::ArtifactKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 11);
  return key;
}

// Adds to the intake fixture what deletion touches: an artifact store, a chosen memory back end,
// and helpers that seed, count and read rows through the same pool. A test calls start_with()
// before it sends any request.
class SessionAdmin : public testfix::IntakeServer {
 protected:
  void start_with(std::shared_ptr<memory::MemoryProvider> provider) {
    // The state is completed before start() takes it over, so the back end is fixed for the whole
    // test.
    auto s = base_state();
    s.artifacts = store::ArtifactStore(*pool_, std::make_shared<secrets::ArtifactCipher>(admin_test_key()),
                                       store::ArtifactStoreSettings{});
    s.memory = std::move(provider);
    start(std::move(s));
  }
  // A session with two events, an artifact and a draft.
  void seed(const std::string& id) {
    // A fatal check inside this helper returns from the helper only; the test that called it
    // carries on.
    ASSERT_EQ(post("/sessions", admin_session_json(id, "2026-03-01T10:00:00.000Z")).status, 200);
    // The session id is part of the event id, giving "s1e1" and "s1e2", so two seeded sessions
    // never share one.
    for (const auto* e : {"e1", "e2"}) {
      ASSERT_EQ(post("/sessions/" + id + "/events",
                     R"({"id":")" + id + e + R"(","sessionId":")" + id +
                         R"(","kind":"plan","observedAt":"2026-03-01T10:00:01.000Z"})")
                    .status,
                200);
    }
    ASSERT_EQ(post("/sessions/" + id + "/artifacts?redaction_policy_version=v1", "bytes", "text/plain").status, 200);
    protocol::SessionMemoryDraft d;
    d.id = "draft_" + id;
    d.session_id = id;
    d.redaction_policy_version = "v1";
    d.created_at = "2026-03-01T11:00:00.000Z";
    // The draft goes straight into the store, while the session, events and artifact go through
    // the routes.
    ASSERT_TRUE(store::DraftStore(*pool_).insert(d));
  }
  testing::RawResponse del(const std::string& id) {
    return testing::raw_http(server_->port(), "DELETE /sessions/" + id +
                                                  " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer tok\r\n"
                                                  "Connection: close\r\n\r\n");
  }
  std::int64_t rows_of(const std::string& id) {
    // Adds up four tables: after seed() that is 1 session + 2 events + 1 artifact + 1 draft = 5,
    // and after a full deletion 0. The draft is found by the id that seed() gives it, and the id
    // is pasted into the SQL, so only plain ids will do.
    return count("SELECT (SELECT COUNT(*) FROM agent_sessions WHERE id = '" + id +
                 "') + (SELECT COUNT(*) FROM agent_session_events WHERE session_id = '" + id +
                 "') + (SELECT COUNT(*) FROM session_artifacts WHERE session_id = '" + id +
                 "') + (SELECT COUNT(*) FROM session_memory_drafts WHERE id = 'draft_" + id + "')");
  }
  std::vector<protocol::AuditRecord> audit() {
    std::vector<protocol::AuditRecord> out;
    auto c = pool_->acquire();
    EXPECT_TRUE(c);
    // Ordering by sequence puts the intent row before the completed row; their times are equal and
    // could not order them.
    auto st = (*c)->prepare("SELECT raw_json FROM audit ORDER BY sequence", "test");
    EXPECT_TRUE(st);
    while (st->step().value_or(false)) out.push_back(store::read_audit_json(st->column_text(0)).value());
    return out;
  }
  static std::vector<std::string> urls(const protocol::AuditRecord& r) {
    std::vector<std::string> out;
    // std::get throws if a piece of evidence is not a URL, so another kind fails the test instead
    // of being skipped.
    for (const auto& e : r.evidence) out.push_back(std::get<protocol::EvidenceRef::Url>(e.value).url);
    return out;
  }
};

TEST_F(SessionAdmin, ListGivesTheNewest100WithSortedKeys) {
  start_with(std::make_shared<memory::StubMemoryProvider>());
  for (int i = 0; i < 101; ++i) {
    // Gives one second per session: i = 75 becomes 10:01:15. The last two, s099 and s100, instead
    // share a start on the next day, to test the tie. Of the 101 sessions the oldest, s000, falls
    // outside the limit, which leaves s001 at the end.
    const std::string started = fmt::format("2026-03-01T10:{:02}:{:02}.000Z", i / 60, i % 60);
    const std::string id = fmt::format("s{:03}", i);
    ASSERT_EQ(post("/sessions", admin_session_json(id, i >= 99 ? "2026-03-02T00:00:00.000Z" : started)).status, 200);
  }
  auto r = get("/sessions");
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  ASSERT_EQ(body["sessions"].size(), 100u);
  // Equal start times come in descending id order.
  EXPECT_EQ(body["sessions"][0]["id"], "s100");
  EXPECT_EQ(body["sessions"][1]["id"], "s099");
  EXPECT_EQ(body["sessions"][99]["id"], "s001");
  // Checked on the raw text, because the parsed object sorts its keys itself and would hide the
  // order that was sent.
  EXPECT_EQ(r.body.find(R"({"sessions":[{"agent":"codex","id":"s100","origin")"), 0u) << r.body.substr(0, 120);
}

TEST_F(SessionAdmin, DeletionRemovesEverythingAndRecordsBothPhases) {
  start_with(std::make_shared<memory::SqliteMemoryProvider>(*pool_));
  seed("s1");
  seed("s2");
  auto r = del("s1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"sessionId":"s1","sessionRemoved":true,"eventsRemoved":2,"artifactsRemoved":1,"draftRemoved":true,)"
            R"("memoryRemoved":true})");
  EXPECT_EQ(rows_of("s1"), 0);
  // The other session keeps all five of its rows, so the deletion is bound to one id.
  EXPECT_EQ(rows_of("s2"), 5);
  auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].occurred_at, rows[1].occurred_at);
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_TRUE(rows[0].id.starts_with("aud_del_"));
  // Each audit row carries the hash of the one before it, which links the completed phase to its
  // intent.
  EXPECT_EQ(rows[1].prev_record_hash, std::optional<std::string>(rows[0].record_hash));
  EXPECT_EQ(rows[0].actor, "user:local");
  EXPECT_EQ(urls(rows[0]), std::vector<std::string>{"dadid://delete/phase/intent"});
  EXPECT_EQ(urls(rows[1]), (std::vector<std::string>{"dadid://delete/phase/completed", "dadid://delete/events/2",
                                                     "dadid://delete/artifacts/1", "dadid://delete/draft/true",
                                                     "dadid://delete/session/true", "dadid://delete/memory/removed"}));
}

TEST_F(SessionAdmin, UnknownSessionWithTheStubBackEndRemovesNothingAndSaysPending) {
  start_with(std::make_shared<memory::StubMemoryProvider>());
  auto r = del("nope");
  // Deleting an unknown id is not an error: it answers 200 with zero counts and still records both
  // phases.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"sessionId":"nope","sessionRemoved":false,"eventsRemoved":0,"artifactsRemoved":0,)"
            R"("draftRemoved":false,"memoryRemoved":false})");
  auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(urls(rows[1]).back(), "dadid://delete/memory/pending_unsupported");
}

TEST_F(SessionAdmin, AFailingBackEndDeleteLeavesEveryRow) {
  start_with(std::make_shared<RefusingProvider>());
  seed("s1");
  auto r = del("s1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: network error: memory service unreachable");
  // The back end is asked before any row is removed, so its failure leaves the session whole. The
  // single audit row was written ahead of that call, and no completed phase follows.
  EXPECT_EQ(rows_of("s1"), 5);
  ASSERT_EQ(audit().size(), 1u);
}

TEST_F(SessionAdmin, AFailingCascadeStatementRollsBackTheWholeCascade) {
  start_with(std::make_shared<memory::StubMemoryProvider>());
  seed("s1");
  // The trigger makes the delete on agent_sessions fail inside SQLite. RAISE(ABORT) undoes only
  // that one statement, so the earlier deletes come back only if the whole transaction is rolled
  // back.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON agent_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = del("s1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: database error: delete agent session: refused");
  // The draft and the artifact went earlier in the same transaction.
  EXPECT_EQ(rows_of("s1"), 5);
  // The intent row survives the rollback, so it was committed apart from the cascade.
  EXPECT_EQ(audit().size(), 1u);
}

}  // namespace
}  // namespace dadid::daemon::http
