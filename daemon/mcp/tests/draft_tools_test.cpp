// The memory-draft tools through the built `mcp` on a real ledger: list
// filters, the accept path with its audit row, atom and decision, the
// refusals and their codes, correct and reject, and the do-not-share flag;
// the audit chain stays intact after every run.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/ledger.hpp"
#include "dadid_testing/mock_http.hpp"
#include "mcp_process.hpp"

namespace dadid::daemon::mcp {
namespace {

using nlohmann::json;
using protocol::SessionMemoryDraft;

// Put into the `outcome` of one draft as the value that the secret re-scan on accept must find.
constexpr char kSecret[] = "AKIA0123456789ABCDEF";
// Selects a memory back end that can ingest. With no such line the server runs on the stub, which
// refuses an accept.
constexpr char kSqlite[] = "memory_backend = \"sqlite\"\n";

// Builds a complete draft whose id comes from the session: `s1` gives `draft_s1`, and an accept
// then yields memory `mem_s1` and decision `dec_s1`. The status is left at its default, which the
// ledger shows as `unreviewed`.
SessionMemoryDraft draft(const std::string& session, const std::string& created_at) {
  SessionMemoryDraft d;
  d.id = "draft_" + session;
  d.session_id = session;
  d.problem = "flaky login test";
  d.working_approach = "wait for the token refresh";
  d.outcome = "test green for a week";
  d.evidence_refs = {"evt_1"};
  d.redaction_policy_version = "v1";
  d.created_at = created_at;
  return d;
}

json call(int id, const std::string& name, const json& arguments) {
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", arguments}}}};
}

// A test calls `start` first, seeds rows through `pool_`, and then calls `run` as often as it
// needs. Each `run` is a new server process on the same ledger, so what carries over between runs
// is what was stored there. `pool_` stays open in the test process and reads the rows that the
// server wrote.
class DraftTools : public ::testing::Test {
 protected:
  // Called by the test rather than from SetUp because the configuration differs between tests, and
  // one of them needs the mock server's address in it.
  void start(const std::string& extra) {
    home_.emplace(extra);
    auto pool = store::open_ledger(home_->home().ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  void TearDown() override {
    // A test that never got as far as `start` has no home to examine.
    if (!home_) return;
    const auto doctor = testing::run_program(testing::bin_path("daziv-ivozer"), {"doctor", "--config", home_->config()},
                                             home_->env());
    // A run that wrote no audit row leaves the chain empty.
    const std::string chain = audit().empty() ? "audit_chain    empty" : "hash chain intact";
    // Both output streams are searched. The expected words depend on whether the ledger holds
    // audit rows, so a test in which each review was refused passes with an empty chain.
    EXPECT_NE((doctor.out + doctor.err).find(chain), std::string::npos) << doctor.out << doctor.err;
  }

  // One server run over `calls`; the replies by id.
  std::map<int, json> run(const std::vector<json>& calls) {
    std::string input;
    for (const auto& c : calls) input += c.dump() + "\n";
    const auto r = home_->run(input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Keyed by id, so a test can look at replies in any order. A repeated id would overwrite an
    // entry and show up in the size check below.
    std::map<int, json> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t nl = r.out.find('\n', start);
      // An unfinished last line is dropped, not parsed; the count below then reports the missing
      // reply with the raw output.
      if (nl == std::string::npos) break;
      auto reply = json::parse(r.out.substr(start, nl - start));
      // The id has to be read before the reply is moved into the map on the next line.
      const int id = reply.at("id").get<int>();
      out[id] = std::move(reply);
      start = nl + 1;
    }
    EXPECT_EQ(out.size(), calls.size()) << r.out << r.err;
    return out;
  }
  // Joins code and message into one string, `-32602: ...`, so one comparison covers both. A reply
  // that succeeded comes back in full, which makes a failed comparison show what the tool
  // answered.
  static std::string failure(const json& reply) {
    if (!reply.contains("error")) return "no error: " + reply.dump();
    return std::to_string(reply["error"]["code"].get<int>()) + ": " + reply["error"]["message"].get<std::string>();
  }
  // The counterpart of `failure` for successful calls: it returns the text of the first content
  // item. For most tools here that text is itself JSON, which the tests parse again or compare as
  // it stands.
  static std::string text(const json& reply) {
    if (!reply.contains("result")) return "no result: " + reply.dump();
    return reply["result"]["content"][0]["text"].get<std::string>();
  }

  void seed(const SessionMemoryDraft& d) { ASSERT_TRUE(store::DraftStore(*pool_).insert(d).has_value()) << d.id; }
  // Returns the first column of each row, so a query that needs several columns joins them with
  // `||`. A NULL comes back as `<null>`, which keeps it distinct from an empty string.
  std::vector<std::string> texts(const std::string& sql) const {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "texts");
    EXPECT_TRUE(st.has_value()) << sql;
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->column_optional_text(0).value_or("<null>"));
    return out;
  }
  std::string one(const std::string& sql) const {
    const auto rows = texts(sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  // Ordered by sequence, the order in which the chain links its rows, so neighbours in the result
  // can be compared by hash. An audit row that cannot be read throws and fails the test.
  std::vector<protocol::AuditRecord> audit() const {
    std::vector<protocol::AuditRecord> out;
    for (const auto& raw : texts("SELECT raw_json FROM audit ORDER BY sequence")) {
      out.push_back(store::read_audit_json(raw).value());
    }
    return out;
  }
  // In SQL, joining with NULL gives NULL, so the missing reviewer of an unreviewed draft is turned
  // into `-` to keep the status visible.
  std::string review_columns(const std::string& id) const {
    return one("SELECT status || '|' || COALESCE(reviewer, '-') FROM session_memory_drafts WHERE id = '" + id + "'");
  }

  std::optional<testing::MockHttpServer> hosted_;  // outlives the server runs
  // Members are destroyed in reverse order: the pool first, then the home, and the mock server
  // last. Keep this order when adding members.
  std::optional<testfix::McpHome> home_;
  std::optional<store::LedgerPool> pool_;
};

TEST_F(DraftTools, ReviewsThroughTheServerWithTheirLedgerRows) {
  start(kSqlite);
  // `s1` is the one seeded session that also has a session row. Its repo is what later gives
  // `mem_s1` the source `app`, while `mem_s5`, which has no such row, shows `-`.
  protocol::AgentSession session;
  session.id = "s1";
  session.repo = "app";
  session.started_at = "2026-03-01T09:00:00.000Z";
  session.redaction_policy_version = "v1";
  ASSERT_TRUE(store::AgentSessionStore(*pool_).upsert_session(session).has_value());
  seed(draft("s1", "2026-03-01T10:00:00.000Z"));
  seed(draft("s2", "2026-03-01T11:00:00.000Z"));
  seed(draft("s3", "2026-03-01T12:00:00.000Z"));
  // This draft is seeded fourth but has the earliest creation time, so the listing below can tell
  // creation order from insertion order.
  auto secret = draft("s4", "2026-03-01T09:00:00.000Z");
  secret.outcome = std::string("deployed with ") + kSecret;
  seed(secret);
  seed(draft("s5", "2026-03-01T13:00:00.000Z"));
  seed(draft("s6", "2026-03-01T13:00:00.000Z"));
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    // Cuts the stored JSON of `draft_s6` short while its row and id column stay. A listing must
    // skip such a row and still return the others.
    ASSERT_TRUE((*conn)->exec_script("UPDATE session_memory_drafts SET raw_json = '{\"id\":\"draft_s6\",' "
                                     "WHERE id = 'draft_s6'", "break").has_value());
  }
  // A decision already stored under the id the accept of s5 mints is kept.
  protocol::Decision existing;
  existing.id = "dec_s5";
  existing.claim = "an earlier claim";
  existing.status = protocol::DecisionStatus::kMerged;
  existing.created_at = "2026-02-01T00:00:00.000Z";
  // The comparison holds only if the call succeeded and really inserted the row, so the later
  // accept is sure to meet an existing decision.
  ASSERT_EQ(store::DecisionStore(*pool_).insert_if_absent(existing), true);

  // The calls are served in this order and build on one another. Call 5 repeats the accept that
  // call 4 completed, call 8 names a draft already rejected but must fail on its reviewer first,
  // and call 9 must leave `draft_s5` untouched so that call 10 can accept it.
  const auto first = run({
      call(1, "drafts.list", {{"status", "Accepted"}}),
      call(2, "drafts.list", {{"status", true}}),
      call(3, "drafts.accept", {{"draft_id", "draft_s4"}, {"reviewer", "alice"}}),
      call(4, "drafts.accept", {{"draft_id", "draft_s1"}, {"reviewer", " alice "}}),
      call(5, "drafts.accept", {{"draft_id", "draft_s1"}, {"reviewer", "alice"}}),
      call(6, "drafts.correct", {{"draft_id", "draft_s2"}, {"reviewer", "bob"}}),
      call(7, "drafts.reject", {{"draft_id", "draft_s3"}, {"reviewer", "bob"}}),
      call(8, "drafts.reject", {{"draft_id", "draft_s3"}, {"reviewer", "bad name"}}),
      call(9, "drafts.accept", {{"draft_id", "draft_s5"}}),
      call(10, "drafts.accept", {{"draft_id", "draft_s5"}, {"reviewer", "alice"}}),
      call(11, "drafts.set_do_not_share", {{"draft_id", "draft_s1"}, {"value", "true"}}),
  });
  EXPECT_EQ(failure(first.at(1)), "-32602: invalid tool arguments: unknown status filter: Accepted");
  // A status of another type lists every draft, oldest first; the broken row is left out.
  std::vector<std::string> ids;
  for (const auto& d : json::parse(text(first.at(2)))) ids.push_back(d.at("id"));
  // Creation times run from 09:00 for `draft_s4` to 13:00 for `draft_s5`; `draft_s6` shares the
  // last time but cannot be read. The list was asked for before any review in this run, so it
  // holds the unreviewed drafts.
  EXPECT_EQ(ids, (std::vector<std::string>{"draft_s4", "draft_s1", "draft_s2", "draft_s3", "draft_s5"}));
  // The refusal names the field but not the secret itself. It carries the code for bad arguments,
  // because the caller is expected to correct the draft and try again.
  EXPECT_EQ(failure(first.at(3)),
            "-32602: invalid tool arguments: accept blocked by secret re-scan (draft draft_s4 blocked: secrets "
            "detected in fields [outcome]); correct the named fields and retry");

  const auto& accepted = first.at(4);
  ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
  EXPECT_EQ(accepted["result"]["ingestedMemoryId"], "mem_s1");
  // The two members are the usual `content` and `ingestedMemoryId`.
  EXPECT_EQ(accepted["result"].size(), 2u);
  // The draft in its declared field order, stamped accepted.
  EXPECT_EQ(text(accepted).rfind(R"({"id":"draft_s1","sessionId":"s1",)", 0), 0u) << text(accepted);
  EXPECT_EQ(json::parse(text(accepted)).at("status"), "accepted");

  // The arguments are valid and the draft's state is what stands in the way, so the code is
  // -32603, the one for a tool that failed, and not -32602.
  EXPECT_EQ(failure(first.at(5)), "-32603: tool failed: database error: draft draft_s1 is not unreviewed (status: accepted)");
  EXPECT_EQ(text(first.at(6)), R"({"corrected":"draft_s2"})");
  EXPECT_EQ(text(first.at(7)), R"({"rejected":"draft_s3"})");
  EXPECT_EQ(failure(first.at(8)),
            "-32602: invalid tool arguments: reviewer contains disallowed characters; use [A-Za-z0-9._@-]");
  EXPECT_EQ(failure(first.at(9)), "-32602: invalid tool arguments: reviewer is required");
  EXPECT_EQ(first.at(10)["result"]["ingestedMemoryId"], "mem_s5");
  EXPECT_EQ(failure(first.at(11)), "-32602: invalid tool arguments: missing or non-boolean `value`");

  // The stored reviewer is the trimmed name behind `mcp-local:`; call 4 sent ` alice ` with spaces
  // around it.
  EXPECT_EQ(review_columns("draft_s1"), "accepted|mcp-local:alice");
  EXPECT_EQ(review_columns("draft_s2"), "corrected|mcp-local:bob");
  EXPECT_EQ(review_columns("draft_s3"), "rejected|mcp-local:bob");
  // The blocked accept left no trace on the draft: it has neither a new status nor a reviewer.
  EXPECT_EQ(review_columns("draft_s4"), "unreviewed|-");

  // One audit row per review, named by action, draft and review time.
  const auto rows = audit();
  // Four of the calls completed a review: 4, 6, 7 and 10. The refused ones must not add a row.
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::pair<protocol::AuditAction, std::string>> expected{
      {protocol::AuditAction::kDraftAccepted, "draft_s1"},
      {protocol::AuditAction::kDraftCorrected, "draft_s2"},
      {protocol::AuditAction::kDraftRejected, "draft_s3"},
      {protocol::AuditAction::kDraftAccepted, "draft_s5"}};
  // The names as they enter the id hash, in the same order as `expected`; the two lists must be
  // changed together.
  const char* wire[] = {"draft_accepted", "draft_corrected", "draft_rejected", "draft_accepted"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].action, expected[i].first);
    EXPECT_EQ(rows[i].target_id, expected[i].second);
    // For the first row the hashed text is `draft_accepted|draft_s1|` followed by the time of the
    // review.
    EXPECT_EQ(rows[i].id, "aud_draft_" + sha256_hex(std::string(wire[i]) + "|" + expected[i].second + "|" +
                                                    rows[i].occurred_at));
    // The audit row and the draft carry the same time. This must be checked before the flag is set
    // further down, since that moves `reviewed_at`.
    EXPECT_EQ(rows[i].occurred_at, one("SELECT reviewed_at FROM session_memory_drafts WHERE id = '" +
                                       expected[i].second + "'"));
    EXPECT_EQ(rows[i].evidence.size(), 1u);
    if (i > 0) {
      // Each row stores the hash of the one before it; the first has no predecessor here and is
      // skipped.
      EXPECT_EQ(rows[i].prev_record_hash, std::optional<std::string>(rows[i - 1].record_hash));
    }
  }
  EXPECT_EQ(rows[0].actor, "mcp-local:alice");
  EXPECT_EQ(rows[1].actor, "mcp-local:bob");

  // The atoms of the two accepts only, and a proposed decision beside the kept one.
  EXPECT_EQ(texts("SELECT id || '|' || COALESCE(source_repo, '-') FROM memory_atoms ORDER BY id"),
            (std::vector<std::string>{"mem_s1|app", "mem_s5|-"}));
  // The accept of `draft_s1` proposes `dec_s1`. For `draft_s5` the earlier `dec_s5` remains, still
  // merged and without a session.
  EXPECT_EQ(texts("SELECT id || '|' || status || '|' || COALESCE(session_id, '-') FROM decisions ORDER BY id"),
            (std::vector<std::string>{"dec_s1|proposed|s1", "dec_s5|merged|-"}));
  const auto decision = json::parse(one("SELECT raw_json FROM decisions WHERE id = 'dec_s1'"));
  // The claim is the draft's working approach, not its problem or outcome.
  EXPECT_EQ(decision.at("claim"), "wait for the token refresh");
  EXPECT_EQ(decision.at("createdAt"), rows[0].occurred_at);
  EXPECT_EQ(json::parse(one("SELECT raw_json FROM decisions WHERE id = 'dec_s5'")).at("claim"), "an earlier claim");

  // The flag: any status, no audit row, a new touch time.
  const std::string reviewed = one("SELECT reviewed_at FROM session_memory_drafts WHERE id = 'draft_s1'");
  // A new process on the same ledger: the reviews of the first run must be found there. `draft_s1`
  // is already accepted, which does not stop the flag from being set.
  const auto second = run({
      call(1, "drafts.set_do_not_share", {{"draft_id", "draft_s1"}, {"value", true}}),
      call(2, "drafts.set_do_not_share", {{"draft_id", "draft_none"}, {"value", false}}),
      call(3, "drafts.list", {{"status", "unreviewed"}}),
  });
  EXPECT_EQ(text(second.at(1)), R"({"do_not_share":true,"draft_id":"draft_s1"})");
  EXPECT_EQ(failure(second.at(2)), "-32603: tool failed: database error: draft not found: draft_none");
  ids.clear();
  for (const auto& d : json::parse(text(second.at(3)))) ids.push_back(d.at("id"));
  // The first run accepted `draft_s1` and `draft_s5`, corrected `draft_s2` and rejected
  // `draft_s3`. `draft_s6` is still unreadable, which leaves `draft_s4`.
  EXPECT_EQ(ids, std::vector<std::string>{"draft_s4"});
  EXPECT_EQ(review_columns("draft_s1"), "accepted|mcp-local:alice");
  EXPECT_NE(one("SELECT reviewed_at FROM session_memory_drafts WHERE id = 'draft_s1'"), reviewed);
  // The flag has to reach the stored JSON as well, not just the reply to the call.
  EXPECT_EQ(json::parse(one("SELECT raw_json FROM session_memory_drafts WHERE id = 'draft_s1'")).at("doNotShare"), true);
  EXPECT_EQ(audit().size(), 4u);
}

TEST_F(DraftTools, TheStubBackEndRefusesTheAcceptBeforeAnyWrite) {
  // An empty configuration extra leaves the memory back end at the stub.
  start("");
  seed(draft("s1", "2026-03-01T10:00:00.000Z"));
  const auto replies = run({call(1, "drafts.accept", {{"draft_id", "draft_s1"}, {"reviewer", "alice"}})});
  EXPECT_EQ(failure(replies.at(1)),
            "-32603: tool failed: unsupported memory operation: drafts.accept requires an ingest-capable memory "
            "provider; active provider 'stub' does not support ingest");
  EXPECT_EQ(review_columns("draft_s1"), "unreviewed|-");
  // With no audit row, TearDown expects the report of an empty chain.
  EXPECT_TRUE(audit().empty());
}

// The back end refuses the first ingest: the review is not kept, so the
// same accept again stores the memory and commits.
TEST_F(DraftTools, AFailedIngestLeavesTheDraftUnreviewedForARetry) {
  // Shared with the mock, which outlives this body.
  auto ingests = std::make_shared<std::atomic<int>>(0);
  // The handler captures the counter by value as a shared pointer. The counter is atomic because
  // requests may arrive on another thread than the one that reads it at the end.
  hosted_.emplace([ingests](const testing::RecordedRequest& req) {
    // Capabilities are answered in both runs, so the server can start and the failure falls on the
    // ingest alone.
    if (req.target == "/v1/capabilities") {
      return testing::MockResponse{200, R"({"version":1,"ingest_modes":["verbatim","text"],"search":true,)"
                                        R"("retrieval":"semantic","deterministic_fast_path":true,)"
                                        R"("extensions":{"health":true,"versioning":true}})"};
    }
    // `fetch_add` returns the count before adding: the first ingest sees 0 and falls through to
    // the 503, the second sees 1 and succeeds. The path is tested first so that other requests do
    // not advance the counter.
    if (req.target == "/v1/memories/ingest/quick" && ingests->fetch_add(1) > 0) {
      return testing::MockResponse{200, R"({"stored_memory_ids":["m1"]})"};
    }
    return testing::MockResponse{503, "{}"};
  });
  // The mock must exist before this line, which needs its address. In TOML a top-level key has to
  // stand before the first table, so `memory_backend` comes ahead of the section.
  start("memory_backend = \"vivuzedirivu\"\n[vivuzedirivu]\nbase_url = \"" + hosted_->base_url() +
        "\"\napi_key = \"k\"\nuser_id = \"u\"\nsource_site = \"s\"\n");
  seed(draft("s1", "2026-03-01T10:00:00.000Z"));
  const auto accept = call(1, "drafts.accept", {{"draft_id", "draft_s1"}, {"reviewer", "alice"}});
  const auto first = run({accept});
  const std::string message = failure(first.at(1));
  // The start and the end of the message are pinned, while the back end's own reason in between is
  // left open.
  EXPECT_EQ(message.rfind("-32603: tool failed: database error: ingest of memory atom mem_s1 failed: ", 0), 0u)
      << message;
  EXPECT_TRUE(message.ends_with("; draft draft_s1 is still unreviewed, so the accept can be retried")) << message;
  EXPECT_EQ(review_columns("draft_s1"), "unreviewed|-");
  EXPECT_TRUE(audit().empty());
  // Draft, audit row and decision must stay unwritten together; a leftover of any of them would
  // make the retry start from a half-finished review.
  EXPECT_EQ(one("SELECT COUNT(*) FROM decisions"), "0");

  // The same request goes to a new server process. The counter lives in the test, so the mock
  // remembers the first failure across both runs.
  auto second = run({accept});
  ASSERT_TRUE(second.at(1).contains("result")) << second.at(1).dump();
  EXPECT_EQ(second.at(1)["result"]["ingestedMemoryId"], "mem_s1");
  EXPECT_EQ(review_columns("draft_s1"), "accepted|mcp-local:alice");
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM decisions"), "1");
  // Two accepts made two ingest requests, so the server did not repeat the failed one by itself.
  EXPECT_EQ(ingests->load(), 2);
}

}  // namespace
}  // namespace dadid::daemon::mcp
