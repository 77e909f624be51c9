/*
 * Checks the audit rows that deletions leave in a ledger, and the JSON written for their outcomes.
 * A row starts as DeleteAuditArgs, built for the intent phase by a factory or for the completed
 * phase from a DeleteOutcome, and append_delete_audit stores it and returns the record. Its id
 * hashes the row's own material joined to the previous record's hash, so the order of appends
 * decides the ids. The tests therefore append the intent before the completion and recompute the
 * digests with an external tool.
 */
#include "daemon/deletion/deletion_audit.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::deletion {
namespace {

using protocol::AuditAction;
using protocol::EvidenceRef;

constexpr const char* kTime = "2026-03-01T10:00:00.123Z";

// SHA-256 hex by the system's own tool, independent of ours.
std::string sha256sum(const std::string& text) {
  // Without a file argument sha256sum hashes its standard input, so the text needs no temporary
  // file.
  auto r = dadid::testing::run_program("/usr/bin/sha256sum", {}, {}, text);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The tool prints 64 hex digits, then a separator and a file name; the cut keeps the digest
  // alone.
  return r.out.substr(0, 64);
}

std::vector<std::string> urls(const std::vector<EvidenceRef>& refs) {
  std::vector<std::string> out;
  // std::get throws when a reference holds another kind of evidence, so this helper suits lists
  // made of urls alone.
  for (const auto& r : refs) out.push_back(std::get<EvidenceRef::Url>(r.value).url);
  return out;
}

class DeletionAudit : public store::testutil::LedgerTest {};

// With no earlier record there is no hash to link to, so the word genesis stands in its place in
// the hashed text, while the stored prev_record_hash stays empty.
TEST_F(DeletionAudit, IntentOnAnEmptyChainHashesItsMaterialWithGenesis) {
  const auto args = DeleteAuditArgs::intent(AuditAction::kSessionDeleted, "sess_1", "user:local", kTime);
  EXPECT_EQ(urls(args.evidence), std::vector<std::string>{"dadid://delete/phase/intent"});
  auto row = append_delete_audit(pool(), args);
  ASSERT_TRUE(row.has_value()) << row.error().display();
  // The material is action, target, time and phase joined by bars; the previous hash, or genesis,
  // follows after one more bar.
  EXPECT_EQ(row->id, "aud_del_" + sha256sum(std::string("session_deleted|sess_1|") + kTime + "|intent|genesis"));
  EXPECT_FALSE(row->prev_record_hash.has_value());
  EXPECT_EQ(row->actor, "user:local");
  EXPECT_EQ(row->occurred_at, kTime);
  EXPECT_EQ(row->target_id, "sess_1");
  // Reading the table back shows that the returned record is the stored one and that a single row
  // was written.
  EXPECT_EQ(texts("SELECT id FROM audit"), std::vector<std::string>{row->id});
  EXPECT_EQ(texts("SELECT action FROM audit"), std::vector<std::string>{"session_deleted"});
}

TEST_F(DeletionAudit, IntentAndCompletionChainWithDistinctIds) {
  auto intent = append_delete_audit(pool(), DeleteAuditArgs::intent(AuditAction::kSessionDeleted, "s", "user:local",
                                                                     kTime));
  ASSERT_TRUE(intent.has_value());
  // The values after the id are session removed, events, artifacts, draft removed and memory
  // removed.
  const DeleteOutcome outcome{"s", true, 3, 0, false, true};
  const auto args = completion_args("s", "user:local", kTime, outcome, false);
  EXPECT_EQ(deletion_id_material(args), std::string("session_deleted|s|") + kTime + "|completed");
  auto done = append_delete_audit(pool(), args);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_NE(done->id, intent->id);
  // The completion's id depends on the intent's record hash, which exists only once the intent is
  // stored. The next check repeats the sum with the external tool, so a mistake inside
  // deletion_audit_id cannot confirm itself.
  EXPECT_EQ(done->id, deletion_audit_id(deletion_id_material(args), intent->record_hash));
  EXPECT_EQ(done->id, "aud_del_" + sha256sum(deletion_id_material(args) + "|" + intent->record_hash));
  EXPECT_EQ(done->prev_record_hash, intent->record_hash);
  EXPECT_EQ(urls(done->evidence), urls(args.evidence));

  auto verdict = store::AuditStore(pool()).verify_chain();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->intact);
  EXPECT_EQ(verdict->records, 2u);
}

// The phase has to come first, because the id material is read from the first evidence entry. The
// last argument of completion_args picks the memory reference: true gives pending_unsupported,
// false gives removed.
TEST_F(DeletionAudit, CompletionEvidenceInOrder) {
  const DeleteOutcome outcome{"s", false, 12, 4, true, false};
  EXPECT_EQ(urls(completion_args("s", "user:local", kTime, outcome, true).evidence),
            (std::vector<std::string>{"dadid://delete/phase/completed", "dadid://delete/events/12",
                                      "dadid://delete/artifacts/4", "dadid://delete/draft/true",
                                      "dadid://delete/session/false", "dadid://delete/memory/pending_unsupported"}));
  EXPECT_EQ(urls(completion_args("s", "user:local", kTime, outcome, false).evidence).back(),
            "dadid://delete/memory/removed");
  EXPECT_EQ(completion_args("s", "a", kTime, outcome, false).action, AuditAction::kSessionDeleted);
}

TEST_F(DeletionAudit, MemoryDeletionRowsAndThePhaseFallback) {
  auto args = DeleteAuditArgs::intent(AuditAction::kMemoryDeleted, "mem_1", "user:local", kTime);
  EXPECT_EQ(deletion_id_material(args), std::string("memory_deleted|mem_1|") + kTime + "|intent");
  // Replacing the evidence is enough to move the phase from intent to completed; no separate phase
  // field has to be changed with it.
  args.evidence = {phase_ref(true), url_ref("memory", "removed")};
  EXPECT_EQ(deletion_id_material(args), std::string("memory_deleted|mem_1|") + kTime + "|completed");
  // No url evidence first: the intent phase.
  args.evidence = {EvidenceRef{EvidenceRef::Memory{"mem_1"}}};
  EXPECT_EQ(deletion_id_material(args), std::string("memory_deleted|mem_1|") + kTime + "|intent");
  args.evidence.clear();
  EXPECT_EQ(deletion_id_material(args), std::string("memory_deleted|mem_1|") + kTime + "|intent");
}

// An append that fails must return the database's error and add no row, so that the next append
// still links to the same head.
TEST_F(DeletionAudit, AFailedAppendLeavesTheChainUnchanged) {
  auto first = append_delete_audit(pool(), DeleteAuditArgs::intent(AuditAction::kSessionDeleted, "s", "u", kTime));
  ASSERT_TRUE(first.has_value());
  // The ledger refuses the insert after the chain head was read.
  sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto second = append_delete_audit(pool(), DeleteAuditArgs::intent(AuditAction::kSessionDeleted, "t", "u", kTime));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), DaemonError::Kind::Database);
  EXPECT_NE(second.error().payload().find("refused"), std::string::npos) << second.error().payload();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 1);
}

// The whole text is compared, so the order of keys counts: a writer that sorts them would put
// artifactsRemoved first and fail here. Counts stand without quotes.
TEST(DeleteOutcomeJson, CountsAreNumbersAndKeysKeepTheirOrder) {
  EXPECT_EQ(write_delete_outcome(DeleteOutcome{"sess_9", true, 3, 0, false, true}),
            R"({"sessionId":"sess_9","sessionRemoved":true,"eventsRemoved":3,"artifactsRemoved":0,)"
            R"("draftRemoved":false,"memoryRemoved":true})");
  EXPECT_EQ(write_memory_delete_outcome(MemoryDeleteOutcome{"mem_2", true}),
            R"({"memoryId":"mem_2","memoryRemoved":true})");
}

}  // namespace
}  // namespace dadid::daemon::deletion
