/*
 * Follows rule candidates from an exported JSON text through import and listing to a reviewer's
 * decision. import_raw() takes the text as a whole: a text that breaks a limit or holds an invalid
 * candidate writes nothing, while a candidate that merely conflicts is skipped and reported in the
 * outcome. approve() and reject() then work on candidates that are still proposed, and each
 * decision leaves one audit row. The tests read the tables directly as well, because the status is
 * kept both in a column and inside raw_json, and the two must agree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/rule_candidate_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using namespace rule_candidates;

// Builds a candidate in which only the ids and the creation time vary, so a difference in outcome
// comes from those or from what a test changes afterwards.
RuleCandidate candidate(std::string id, std::string rule_id, std::string created_at = "2026-01-01T00:00:00.000Z") {
  RuleCandidate c;
  c.id = std::move(id);
  c.proposed = protocol::Rule{std::move(rule_id), "testing", "Run the tests", "Before a merge, run the tests.",
                              "a merge is about to run", "run the tests first", 1};
  c.provenance.source = "miner";
  c.confidence = protocol::Confidence::kHigh;
  c.created_at = std::move(created_at);
  return c;
}

std::string export_of(const std::vector<RuleCandidate>& candidates) { return protocol::write_rule_candidates(candidates); }

class RuleCandidates : public testutil::LedgerTest {
 protected:
  RuleCandidateStore store() const { return RuleCandidateStore(pool()); }

  // For imports that should succeed. A failure is recorded and an empty outcome returned, so the
  // test goes on without reading a missing value.
  ImportOutcome import(const std::string& text) {
    auto r = store().import_raw(text);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(ImportOutcome{});
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM rule_candidates"); }
  std::int64_t audits() { return count("SELECT COUNT(*) FROM audit"); }
};

TEST_F(RuleCandidates, ExportSizeLimitIsCheckedBeforeParsing) {
  std::string text = export_of({candidate("rulecand.t.a", "rule.t.a")});
  // Spaces after the closing bracket are still valid JSON, so the text reaches the limit exactly
  // without changing its content. The import succeeds, which shows that the limit itself is
  // allowed.
  text.append(kMaxExportBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 4'194'304u);
  EXPECT_EQ(import(text).imported, std::vector<std::string>{"rulecand.t.a"});

  std::string over(kMaxExportBytes + 1, '!');  // not JSON: the size refusal comes first
  auto refused = store().import_raw(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "database error: rule candidate import too large: 4194305 bytes (max 4194304)");

  auto garbled = store().import_raw("[{");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().payload().starts_with("parse rule candidates: ")) << garbled.error().payload();
  // The one row is from the import at the limit; neither refused text added or removed anything.
  EXPECT_EQ(rows(), 1);
}

TEST_F(RuleCandidates, AThousandCandidatesImportAndOneMoreWritesNothing) {
  std::vector<RuleCandidate> many;
  for (int i = 0; i < 1001; ++i) {
    many.push_back(candidate(fmt::format("rulecand.t.c{}", i), fmt::format("rule.t.r{}", i)));
  }
  // The whole export is refused, not cut down to its first 1000 candidates.
  auto refused = store().import_raw(export_of(many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "database error: too many rule candidates: 1001 (max 1000)");
  EXPECT_EQ(rows(), 0);

  many.pop_back();
  EXPECT_EQ(import(export_of(many)).imported.size(), 1000u);
  EXPECT_EQ(rows(), 1000);
  // An empty list is a valid export that imports nothing.
  EXPECT_TRUE(import("[]").imported.empty());
}

TEST_F(RuleCandidates, AnInvalidCandidateRollsBackTheWholeImport) {
  // The bad candidate goes last, after two valid ones, so an import that kept what it had handled
  // so far would leave two rows.
  auto bad = candidate("not-a-candidate-id", "rule.t.c");
  auto r = store().import_raw(
      export_of({candidate("rulecand.t.a", "rule.t.a"), candidate("rulecand.t.b", "rule.t.b"), bad}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(r.error().payload(), "invalid rule candidate: " + bad.validate().error().message());
  EXPECT_EQ(rows(), 0);
}

TEST_F(RuleCandidates, ImportStoresProposedWithTheHashOfTheExactText) {
  auto approved = candidate("rulecand.t.a", "rule.t.a");
  // An export cannot bring its own approval along: the candidate is stored as proposed, both in
  // the column and in raw_json, and without a reviewer.
  approved.status = RuleCandidateStatus::kApproved;
  const std::string text = export_of({approved});
  EXPECT_EQ(import(text).imported, std::vector<std::string>{"rulecand.t.a"});
  // quote() turns the missing reviewer into the text NULL. Joining a plain NULL with || would make
  // the whole line NULL.
  EXPECT_EQ(texts("SELECT status || ' ' || json_extract(raw_json, '$.status') || ' ' || source_hash || ' ' || "
                  "proposed_rule_id || ' ' || confidence || ' ' || quote(reviewer) FROM rule_candidates"),
            std::vector<std::string>{"proposed proposed " + sha256_hex(text) + " rule.t.a high NULL"});

  // The same text gives the same hash; one more space gives another.
  import(text);
  EXPECT_EQ(texts("SELECT source_hash FROM rule_candidates"), std::vector<std::string>{sha256_hex(text)});
  import(text + " ");
  // The extra space leaves the JSON the same, yet the hash changes, so it is taken over the raw
  // text. Importing a candidate again while it is still proposed updates its one row.
  EXPECT_EQ(texts("SELECT source_hash FROM rule_candidates"), std::vector<std::string>{sha256_hex(text + " ")});
}

TEST_F(RuleCandidates, TwoIdsForOneRuleIdKeepTheFirst) {
  auto outcome = import(export_of({candidate("rulecand.t.a", "rule.t.same"), candidate("rulecand.t.b", "rule.t.same")}));
  // The second candidate is skipped by name with its reason, and the first is still imported, so a
  // duplicate does not fail the import.
  EXPECT_EQ(outcome, (ImportOutcome{{"rulecand.t.a"}, {{"rulecand.t.b", SkipReason::kDuplicateProposedRuleId}}}));
  EXPECT_EQ(dadid::json::to_wire(SkipReason::kDuplicateProposedRuleId), "duplicate_proposed_rule_id");

  // Past the owner check, the unique index still decides, as a skip.
  auto direct = pool().with_transaction(
      [&](Connection& tx) { return upsert_proposed(tx, candidate("rulecand.t.c", "rule.t.same"), "hash"); });
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  // A conflict found only at the write comes back as a value and not as an error, so the
  // transaction around it is not rolled back for it.
  EXPECT_EQ(*direct, UpsertResult(SkipReason::kDuplicateProposedRuleId));
}

TEST_F(RuleCandidates, ConcurrentImportsOfOneRuleIdImportItOnce) {
  for (int round = 0; round < 5; ++round) {
    // Each round uses a new rule id, so the candidate imported in an earlier round cannot decide a
    // later race.
    const std::string rule = fmt::format("rule.t.race{}", round);
    std::vector<ImportOutcome> outcomes(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // i is captured by value, and each thread writes only its own slot of outcomes. The slots
      // therefore need no lock, and they are read after all threads have joined.
      threads.emplace_back([&, i] {
        // Each import on its own pool: separate processes share only the file.
        RuleCandidateStore other(LedgerPool::create(path()));
        auto r = other.import_raw(export_of({candidate(fmt::format("rulecand.t.r{}x{}", round, i), rule)}));
        // A failed assertion leaves only this thread's function. Its slot then stays empty, and
        // the sums below no longer come to one import and three duplicates.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        outcomes[static_cast<std::size_t>(i)] = *r;
      });
    }
    for (auto& t : threads) t.join();
    std::size_t imported = 0;
    std::size_t duplicates = 0;
    for (const auto& o : outcomes) {
      imported += o.imported.size();
      for (const auto& s : o.skipped) duplicates += s.second == SkipReason::kDuplicateProposedRuleId ? 1 : 0;
    }
    EXPECT_EQ(imported, 1u);
    EXPECT_EQ(duplicates, 3u);
  }
}

TEST_F(RuleCandidates, ApprovalGraduatesTheRuleWithOneAuditRow) {
  import(export_of({candidate("rulecand.t.a", "rule.t.a"), candidate("rulecand.t.b", "rule.t.b")}));
  const std::string t = "2026-02-01T00:00:00.000Z";
  auto rule = store().approve("rulecand.t.a", "mcp-local:ana", t);
  ASSERT_TRUE(rule.has_value()) << rule.error().display();
  EXPECT_EQ(rule->id, "rule.t.a");
  // The new rule starts at version 1 and remembers its candidate and reviewer; the approval time
  // passed in fills both approved_at and reviewed_at.
  EXPECT_EQ(texts("SELECT id || ' ' || version || ' ' || approved_at || ' ' || source_candidate_id || ' ' || reviewer "
                  "|| ' ' || reviewed_at FROM rules"),
            std::vector<std::string>{"rule.t.a 1 " + t + " rulecand.t.a mcp-local:ana " + t});
  EXPECT_EQ(texts("SELECT status || ' ' || json_extract(raw_json, '$.status') || ' ' || reviewer || ' ' || "
                  "reviewed_at FROM rule_candidates WHERE id = 'rulecand.t.a'"),
            std::vector<std::string>{"approved approved mcp-local:ana " + t});

  // A decision is final. The second approval names the current status in its error and writes no
  // further audit row, so the count stays at 1.
  auto again = store().approve("rulecand.t.a", "mcp-local:ana", "2026-02-02T00:00:00.000Z");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "database error: rule candidate rulecand.t.a is not proposed (status: approved)");
  EXPECT_EQ(audits(), 1);

  ASSERT_TRUE(store().reject("rulecand.t.b", "mcp-local:bo", t).has_value());
  auto rejected_again = store().reject("rulecand.t.b", "mcp-local:bo", t);
  ASSERT_FALSE(rejected_again.has_value());
  EXPECT_EQ(rejected_again.error().payload(), "rule candidate rulecand.t.b is not proposed (status: rejected)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rules"), 1);

  // Audit rows: the approval targets the rule, the rejection the candidate;
  // both cite the one source, and ids differ by candidate at the same time.
  const auto hash = texts("SELECT source_hash FROM rule_candidates WHERE id = 'rulecand.t.a'").at(0);
  // Both candidates came from one import text, so the hash read from the first is expected in both
  // rows. Ordering by sequence puts the approval before the rejection.
  EXPECT_EQ(texts("SELECT id || ' ' || action || ' ' || target_id || ' ' || actor || ' ' || "
                  "json_extract(raw_json, '$.evidence') FROM audit ORDER BY sequence"),
            (std::vector<std::string>{
                governance_audit_id(protocol::AuditAction::kRulePromoted, "rulecand.t.a", t) +
                    " rule_promoted rule.t.a mcp-local:ana "
                    R"([{"kind":"ruleCandidateSource","candidateId":"rulecand.t.a","sourceHash":")" +
                    hash + "\"}]",
                governance_audit_id(protocol::AuditAction::kRuleRejected, "rulecand.t.b", t) +
                    " rule_rejected rulecand.t.b mcp-local:bo "
                    R"([{"kind":"ruleCandidateSource","candidateId":"rulecand.t.b","sourceHash":")" +
                    hash + "\"}]",
            }));
  // The id is a hash over action, candidate id and time, joined by bars. It uses the candidate id
  // even for an approval, whose audit row targets the rule.
  EXPECT_EQ(governance_audit_id(protocol::AuditAction::kRulePromoted, "rulecand.t.a", t),
            "aud_rulecand_" + sha256_hex("rule_promoted|rulecand.t.a|" + t));
  EXPECT_NE(governance_audit_id(protocol::AuditAction::kRulePromoted, "rulecand.t.a", t),
            governance_audit_id(protocol::AuditAction::kRulePromoted, "rulecand.t.b", t));
  // Each decision must also extend the audit chain correctly, which leaves two linked records
  // here.
  auto chain = AuditStore(pool()).verify_chain();
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(chain->intact);
  EXPECT_EQ(chain->records, 2u);

  // A reviewed candidate in a later export is skipped and left as it was.
  auto outcome = import(export_of({candidate("rulecand.t.b", "rule.t.b"), candidate("rulecand.t.c", "rule.t.c")}));
  // The new candidate in the same export is still imported, so a reviewed one does not hold up the
  // rest.
  EXPECT_EQ(outcome, (ImportOutcome{{"rulecand.t.c"}, {{"rulecand.t.b", SkipReason::kReviewed}}}));
  EXPECT_EQ(texts("SELECT status FROM rule_candidates WHERE id = 'rulecand.t.b'"), std::vector<std::string>{"rejected"});
}

TEST_F(RuleCandidates, ReviewRefusesUnknownAndUnsourcedCandidates) {
  auto missing = store().approve("rulecand.t.none", "mcp-local:ana", "t");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "database error: rule candidate not found: rulecand.t.none");

  import(export_of({candidate("rulecand.t.a", "rule.t.a")}));
  // The values are pieces of SQL put into the statement as they are. Both ways of lacking a source
  // hash are refused alike, since a decision's audit row cites that hash as its evidence.
  for (const char* hash : {"''", "NULL"}) {
    sql(std::string("UPDATE rule_candidates SET source_hash = ") + hash);
    auto r = store().approve("rulecand.t.a", "mcp-local:ana", "t");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "database error: candidate rulecand.t.a predates the governance schema; re-import it before review");
  }
  // The refusals come before any write: the candidate can still be reviewed later, and there is
  // neither a rule nor an audit row.
  EXPECT_EQ(texts("SELECT status FROM rule_candidates"), std::vector<std::string>{"proposed"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM rules"), 0);
  EXPECT_EQ(audits(), 0);
}

TEST_F(RuleCandidates, ListOrdersByCreationThenId) {
  EXPECT_TRUE(store().list().value().empty());
  import(export_of({candidate("rulecand.t.b", "rule.t.b", "2026-01-02T00:00:00.000Z"),
                    candidate("rulecand.t.c", "rule.t.c", "2026-01-01T00:00:00.000Z"),
                    candidate("rulecand.t.a", "rule.t.a", "2026-01-02T00:00:00.000Z")}));
  // Gives the list two different statuses, so that the filters below have something to leave out.
  ASSERT_TRUE(store().reject("rulecand.t.c", "mcp-local:ana", "t").has_value());
  auto ids = [](const std::vector<RuleCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  };
  // The export had the order b, c, a. c is first as the oldest, and a and b share a creation time,
  // so their ids decide.
  EXPECT_EQ(ids(store().list().value()), (std::vector<std::string>{"rulecand.t.c", "rulecand.t.a", "rulecand.t.b"}));
  EXPECT_EQ(ids(store().list(RuleCandidateStatus::kProposed).value()),
            (std::vector<std::string>{"rulecand.t.a", "rulecand.t.b"}));
  EXPECT_EQ(store().list(RuleCandidateStatus::kRejected).value().at(0).status, RuleCandidateStatus::kRejected);

  // The replacement is valid JSON but lacks the candidate's fields. One such row fails the whole
  // list, so the caller never gets a list that is silently short.
  sql("UPDATE rule_candidates SET raw_json = '{}' WHERE id = 'rulecand.t.b'");
  auto broken = store().list();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("deserialize rule candidate: ")) << broken.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::store
