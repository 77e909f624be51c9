// Share audit rows on a real ledger: their ids against sha256sum, their
// evidence, the approval row, and the chain under concurrent writers.

#include "daemon/sharing/audit.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dadid_testing/run.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/sharing/upload.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::sharing {
namespace {

using Kind = ShareDecision::Kind;

// The digest as the coreutils tool prints it, independent of our code.
std::string sha256sum(const std::string& text) {
  const auto r = testing::run_program("/usr/bin/sha256sum", {}, {}, text);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

std::vector<std::string> urls(const std::vector<protocol::EvidenceRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    const auto* url = std::get_if<protocol::EvidenceRef::Url>(&r.value);
    out.push_back(url ? url->url : "<not a url>");
  }
  return out;
}

protocol::MemoryAtom atom(std::string id) {
  protocol::MemoryAtom a;
  a.id = std::move(id);
  a.content = "Run the migrations first.";
  a.created_at = "2026-03-01T10:00:00.000Z";
  return a;
}

class ShareAuditTest : public store::testutil::LedgerTest {
 protected:
  std::vector<protocol::AuditRecord> rows() {
    auto raw = store::AuditStore(pool()).export_rows(std::nullopt);
    EXPECT_TRUE(raw) << raw.error().display();
    std::vector<protocol::AuditRecord> out;
    for (const auto& text : *raw) out.push_back(*store::read_audit_json(text));
    return out;
  }
  void expect_intact(std::uint64_t want_rows) {
    const auto verdict = store::AuditStore(pool()).verify_chain();
    ASSERT_TRUE(verdict) << verdict.error().display();
    EXPECT_TRUE(verdict->intact);
    EXPECT_EQ(verdict->records, want_rows);
  }
};

TEST(ShareAuditEvidence, FourEntriesOrFiveForSecrets) {
  const std::string p = "dadid://share/";
  const std::vector<std::pair<ShareDecision, std::vector<std::string>>> cases = {
      {ShareDecision::needs_review(ReviewReason::FirstUpload),
       {p + "phase/intent", p + "decision/needs_review:first_upload", p + "contributor/user:local",
        p + "scope/workspace"}},
      {ShareDecision::needs_review(ReviewReason::RawDerived),
       {p + "phase/intent", p + "decision/needs_review:raw_derived", p + "contributor/user:local",
        p + "scope/workspace"}},
      {ShareDecision::allow(),
       {p + "phase/intent", p + "decision/authorized", p + "contributor/user:local", p + "scope/workspace"}},
      {ShareDecision::do_not_share(),
       {p + "phase/intent", p + "decision/blocked:do_not_share", p + "contributor/user:local",
        p + "scope/workspace"}},
      {ShareDecision::secrets_detected({"content", "tags"}),
       {p + "phase/intent", p + "decision/blocked:secrets_detected", p + "contributor/user:local",
        p + "scope/workspace", p + "secretFields/content,tags"}},
  };
  for (const auto& [decision, want] : cases) {
    EXPECT_EQ(urls(decision_evidence(decision, "user:local", SharePhase::Intent)), want);
  }
  EXPECT_EQ(urls(decision_evidence(ShareDecision::allow(), "someone", SharePhase::Completed))[0],
            p + "phase/completed");
  EXPECT_EQ(urls({url_ref("phase", "intent")}), std::vector<std::string>{p + "phase/intent"});
}

TEST_F(ShareAuditTest, RowsChainWithIdsOverMemoryTimePhaseAndPreviousHash) {
  const std::string t1 = "2026-03-01T10:00:00.000Z";
  const std::string t2 = "2026-03-01T10:00:01.000Z";
  const auto first_id = "aud_share_" + sha256sum("mem_1|" + t1 + "|intent|genesis");
  EXPECT_EQ(share_audit_id("mem_1", t1, SharePhase::Intent, std::nullopt), first_id);

  ASSERT_TRUE(audit_phase(pool(), atom("mem_1"), "ws-1", t1,
                          ShareDecision::needs_review(ReviewReason::FirstUpload), SharePhase::Intent));
  ASSERT_TRUE(audit_phase(pool(), atom("mem_1"), "ws-1", t2, ShareDecision::secrets_detected({"content", "tags"}),
                          SharePhase::Intent));
  ASSERT_TRUE(audit_phase(pool(), atom("mem_1"), "ws-1", t2, ShareDecision::allow(), SharePhase::Completed));
  const auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, first_id);
  EXPECT_FALSE(r[0].prev_record_hash.has_value());
  EXPECT_EQ(r[0].actor, "user:local");
  EXPECT_EQ(r[0].action, protocol::AuditAction::kMemoryShareDecision);
  EXPECT_EQ(r[0].target_id, "mem_1");
  EXPECT_EQ(r[0].workspace_id, "ws-1");
  EXPECT_EQ(r[0].occurred_at, t1);
  EXPECT_FALSE(r[0].detail.has_value());
  EXPECT_EQ(urls(r[0].evidence)[1], "dadid://share/decision/needs_review:first_upload");

  EXPECT_EQ(r[1].prev_record_hash, r[0].record_hash);
  EXPECT_EQ(r[1].id, "aud_share_" + sha256sum("mem_1|" + t2 + "|intent|" + r[0].record_hash));
  EXPECT_NE(r[1].id, r[0].id);
  EXPECT_EQ(r[1].evidence.size(), 5u);
  EXPECT_EQ(urls(r[1].evidence).back(), "dadid://share/secretFields/content,tags");
  EXPECT_EQ(r[2].id, "aud_share_" + sha256sum("mem_1|" + t2 + "|completed|" + r[1].record_hash));
  EXPECT_EQ(urls(r[2].evidence)[0], "dadid://share/phase/completed");
  EXPECT_EQ(r[2].evidence.size(), 4u);
  expect_intact(3);
}

TEST_F(ShareAuditTest, ApprovalRowNamesTheApprover) {
  const ApprovalAuditArgs args{"mem_2", "ws-1", "mcp-local:ana", "2026-03-02T08:00:00.000Z"};
  auto written = pool().with_transaction([&](store::Connection& tx) { return append_share_approval_in_tx(tx, args); });
  ASSERT_TRUE(written) << written.error().display();
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], *written);
  EXPECT_EQ(r[0].id, "aud_share_" + sha256sum("mem_2|2026-03-02T08:00:00.000Z|approval|genesis"));
  EXPECT_EQ(r[0].actor, "mcp-local:ana");
  EXPECT_EQ(urls(r[0].evidence),
            (std::vector<std::string>{"dadid://share/phase/approval", "dadid://share/decision/approval",
                                      "dadid://share/approver/mcp-local:ana", "dadid://share/scope/workspace"}));
  expect_intact(1);
}

// Share rows and the pipeline's own audit rows from several threads at once:
// every row lands and the chain stays one line.
TEST_F(ShareAuditTest, ConcurrentWritersKeepTheChainLinear) {
  auto pipe =
      pipeline::build_default_pipeline_with_memory(pool(), std::make_shared<memory::StubMemoryProvider>(), nullptr);
  ASSERT_TRUE(pipe) << pipe.error().display();
  constexpr int kThreads = 3;
  constexpr int kEach = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto at = fmt::format("2026-03-01T10:00:{:02}.{:03}Z", i, t);
        if (!audit_phase(pool(), atom(fmt::format("mem_{}", t)), "ws-1", at,
                         ShareDecision::needs_review(ReviewReason::FirstUpload), SharePhase::Intent)) {
          ++failures;
        }
      }
    });
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        protocol::DadidEvent e;
        e.id = fmt::format("evt_{}_{}", t, i);
        e.kind = protocol::DadidEventKind::kManual;
        e.occurred_at = e.observed_at = "2026-03-01T10:00:00.000Z";
        e.workspace_root = "/w";
        e.repo = "app";
        e.branch = "main";
        e.summary = "work";
        if (!(*pipe)->ingest_event(std::move(e))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto shares = count("SELECT COUNT(*) FROM audit WHERE action = 'memory_share_decision'");
  const auto total = count("SELECT COUNT(*) FROM audit");
  EXPECT_EQ(shares, kThreads * kEach);
  EXPECT_GE(total - shares, kThreads * kEach);  // at least one pipeline row per event
  expect_intact(static_cast<std::uint64_t>(total));
}

}  // namespace
}  // namespace dadid::daemon::sharing
