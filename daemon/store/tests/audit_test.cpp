/*
 * Tests the audit log's hash chain, from the exact bytes that are hashed to the verdict on altered
 * rows. The payload tests pin the JSON text and its SHA-256. The Chain tests append through
 * AuditStore in transactions, where each record takes the hash of the one before it, then change
 * rows with plain SQL and ask verify_chain for its verdict. The verdict holds an intact flag and
 * the number of records that verified before the first break.
 */
#include <gtest/gtest.h>

#include "dadid_json/writer.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_int;
using testutil::query_texts;

// Leaves the detail, workspace and previous hash unset, so the payload test can show how absent
// values are written.
AuditRecord guidance_record() {
  AuditRecord r;
  r.id = "aud_1";
  r.occurred_at = "2026-01-02T03:04:05.678Z";
  r.actor = "system";
  r.action = AuditAction::kGuidanceIssued;
  r.target_id = "g_1";
  r.evidence = {protocol::EvidenceRef{protocol::EvidenceRef::File{"src/a.rs", std::nullopt, std::nullopt}}};
  return r;
}

// Absent fields of the record itself are written as null, while the unset optional fields inside
// the evidence entry are left out. Any change to these bytes changes the hash, and rows already
// stored would stop verifying.
TEST(CanonicalPayload, HasAllNineKeysSortedWithNullsAndAPinnedHash) {
  const auto r = guidance_record();
  EXPECT_EQ(dadid::json::write_value(canonical_record_payload(r)),
            R"({"action":"guidance_issued","actor":"system","detail":null,"evidence":[{"kind":"file",)"
            R"("path":"src/a.rs"}],"id":"aud_1","occurredAt":"2026-01-02T03:04:05.678Z","prevRecordHash":null,)"
            R"("targetId":"g_1","workspaceId":null})");
  // printf '%s' '<the bytes above>' | sha256sum
  EXPECT_EQ(canonical_record_hash(r).value(), "481e57668e0acd04300f4a9b7b8eef9cb597fbf8feda59fa06eb36053f43b6b5");
}

// Sorting reaches into nested objects: "a" comes before "b" and, inside it, "c" before "d". Arrays
// keep their order, and the previous hash is part of the hashed payload.
TEST(CanonicalPayload, NestedDetailObjectsAreWrittenWithSortedKeys) {
  AuditRecord r;
  r.id = "aud_2";
  r.occurred_at = "2026-01-02T03:04:06.000Z";
  r.actor = "user:desktop";
  r.action = AuditAction::kDecisionEdited;
  r.target_id = "dec_1";
  r.workspace_id = "ws";
  r.prev_record_hash = "PREV";
  r.detail = nlohmann::json::parse(R"({"b":1,"a":{"d":"x\ny","c":[1,2.5]}})");
  EXPECT_EQ(dadid::json::write_value(canonical_record_payload(r)),
            R"({"action":"decision_edited","actor":"user:desktop","detail":{"a":{"c":[1,2.5],"d":"x\ny"},"b":1},)"
            R"("evidence":[],"id":"aud_2","occurredAt":"2026-01-02T03:04:06.000Z","prevRecordHash":"PREV",)"
            R"("targetId":"dec_1","workspaceId":"ws"})");
}

// Unlike the audit payload, keys here keep the record's own order and unset fields are left out.
// Tags are not sorted either: "b" stays before "a". Setting one more field must change the hash.
TEST(CanonicalAtomHash, HashesTheAtomAsWrittenInRecordOrder) {
  protocol::MemoryAtom atom;
  atom.id = "m1";
  atom.content = "Use rg, not grep";
  atom.scope = protocol::MemoryScope::kWorkspace;
  atom.created_at = "2026-01-02T03:04:05.678Z";
  atom.tags = {"b", "a"};
  // printf '%s' '{"id":"m1","content":"Use rg, not grep","scope":"workspace",
  //   "createdAt":"2026-01-02T03:04:05.678Z","tags":["b","a"]}' | sha256sum
  EXPECT_EQ(canonical_atom_hash(atom).value(), "77f826db090c795d1a2c2045dcf2c7d86cf1a83f273c27a332539feff05d508e");
  atom.source_repo = "repo";
  EXPECT_NE(canonical_atom_hash(atom).value(), "77f826db090c795d1a2c2045dcf2c7d86cf1a83f273c27a332539feff05d508e");
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }

  // Appends one record per call in its own BEGIN IMMEDIATE transaction.
  AuditRecord append(const std::string& id, std::optional<nlohmann::json> detail = std::nullopt) {
    // The previous hash and the record hash are left for append_with_id to fill in; the stored
    // record it returns carries both, and tests compare against that.
    AuditRecord r;
    r.id = id;
    r.occurred_at = "2026-01-02T03:04:05.678Z";
    r.actor = "system";
    r.action = AuditAction::kFeedbackRecorded;
    r.target_id = "t_" + id;
    r.detail = std::move(detail);
    auto stored = pool_->with_transaction([&](Connection& c) { return AuditStore::append_with_id(c, r); });
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    return stored.value_or(AuditRecord{});
  }

  ChainVerdict verify() {
    auto v = AuditStore(*pool_).verify_chain();
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return v.value_or(ChainVerdict{});
  }

  void sql(const std::string& text) {
    auto c = pool_->acquire();
    exec(**c, text);
  }

  // Declared before pool_, so the pool is destroyed first and the directory outlives it.
  testing::TempDir dir_;
  std::optional<LedgerPool> pool_;
};

TEST_F(Chain, FirstRowHasNoPreviousHashAndLaterRowsChain) {
  {
    // The inner scope gives the connection back before the first append.
    auto c = pool_->acquire();
    EXPECT_EQ(read_last_hash_with(**c).value(), std::nullopt);
  }
  const auto first = append("a1");
  EXPECT_FALSE(first.prev_record_hash.has_value());
  const auto second = append("a2", nlohmann::json{{"label", "accepted"}});
  EXPECT_EQ(second.prev_record_hash, first.record_hash);

  auto c = pool_->acquire();
  EXPECT_EQ(query_int(**c, "SELECT COUNT(*) FROM audit WHERE id = 'a1' AND prev_record_hash IS NULL"), 1);
  // The stored JSON keeps record order, leaves out absent fields and includes the record's own
  // hash. The hashed payload differs: sorted keys, explicit nulls and no recordHash.
  EXPECT_EQ(query_texts(**c, "SELECT raw_json FROM audit ORDER BY sequence")[0],
            R"({"id":"a1","occurredAt":"2026-01-02T03:04:05.678Z","actor":"system","action":"feedback_recorded",)"
            R"("targetId":"t_a1","evidence":[],"recordHash":")" +
                first.record_hash + R"("})");
  EXPECT_EQ(query_texts(**c, "SELECT action || '|' || record_hash FROM audit WHERE id = 'a2'"),
            std::vector<std::string>{"feedback_recorded|" + second.record_hash});
  EXPECT_EQ(read_last_hash_with(**c).value(), second.record_hash);

  const auto v = verify();
  EXPECT_TRUE(v.intact);
  EXPECT_EQ(v.records, 2u);
}

// The append itself succeeds, and the failure returned after it must undo it. This is how an audit
// row and the change it describes are stored together or not at all.
TEST_F(Chain, RolledBackAppendLeavesNoRow) {
  append("a1");
  auto r = pool_->with_transaction([&](Connection& c) -> Result<void> {
    AuditRecord rec;
    rec.id = "a2";
    rec.occurred_at = "t";
    rec.actor = "system";
    rec.action = AuditAction::kMemoryWritten;
    if (auto s = AuditStore::append_with_id(c, rec); !s) return fail(s.error());
    return fail(DaemonError::database("insert memory: boom"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(verify().records, 1u);
  // A duplicate id is refused by the table and nothing is stored.
  auto dup = pool_->with_transaction([&](Connection& c) {
    AuditRecord rec;
    rec.id = "a1";
    rec.occurred_at = "t2";
    rec.actor = "system";
    rec.action = AuditAction::kMemoryWritten;
    return AuditStore::append_with_id(c, rec);
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "database error: insert audit: UNIQUE constraint failed: audit.id");
}

// Each case gives the count of rows that verify before the first break. Changing a2 leaves 1,
// since only a1 is sound. Deleting a2 also leaves 1, because a3 names a hash that is not a1's. The
// actor column is not what gets hashed, so changing it alone leaves the chain intact. Without a3
// the other two still form a valid chain, as no later row names its hash.
TEST_F(Chain, EditsOfStoredRowsAreDetected) {
  const struct {
    const char* name;
    const char* tamper;  // on a chain of rows a1, a2, a3
    bool intact;
    std::uint64_t records;
  } cases[] = {
      {"field value changed", "UPDATE audit SET raw_json = replace(raw_json, '\"system\"', '\"admin\"') WHERE id='a2'",
       false, 1},
      {"detail changed", "UPDATE audit SET raw_json = replace(raw_json, '\"n\":1', '\"n\":2') WHERE id='a3'", false,
       2},
      {"middle row deleted", "DELETE FROM audit WHERE id = 'a2'", false, 1},
      {"rows swapped",
       "UPDATE audit SET sequence = -1 WHERE id = 'a1'; UPDATE audit SET sequence = 1 WHERE id = 'a2'; "
       "UPDATE audit SET sequence = 2 WHERE id = 'a1'",
       false, 0},
      {"first row given a previous hash",
       "UPDATE audit SET raw_json = replace(raw_json, '\"evidence\":[]', "
       "'\"evidence\":[],\"prevRecordHash\":\"00\"') WHERE id = 'a1'",
       false, 0},
      {"only the actor column changed", "UPDATE audit SET actor = 'someone else'", true, 3},
      {"newest row deleted", "DELETE FROM audit WHERE id = 'a3'", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty table, so its a1 is again a first row without a previous
    // hash.
    sql("DELETE FROM audit");
    append("a1");
    append("a2");
    append("a3", nlohmann::json{{"n", 1}});
    ASSERT_TRUE(verify().intact);
    sql(c.tamper);
    const auto v = verify();
    EXPECT_EQ(v.intact, c.intact);
    EXPECT_EQ(v.records, c.records);
  }
}

// Verification decodes the row and hashes the canonical form, so key order and spacing do not
// matter. JSON that cannot be decoded gives an error, not a verdict of a broken chain.
TEST_F(Chain, ReformattedJsonStillVerifiesButUndecodableJsonIsAnError) {
  const auto a1 = append("a1");
  append("a2");
  // Same record, other key order and whitespace.
  sql("UPDATE audit SET raw_json = '{ \"recordHash\": \"" + a1.record_hash +
      "\", \"evidence\": [], \"action\": \"feedback_recorded\", \"targetId\": \"t_a1\", \"actor\": \"system\", "
      "\"occurredAt\": \"2026-01-02T03:04:05.678Z\", \"id\": \"a1\" }' WHERE id = 'a1'");
  EXPECT_TRUE(verify().intact);

  sql("UPDATE audit SET raw_json = replace(raw_json, '\"actor\"', '\"actress\"') WHERE id = 'a2'");
  // Calls the store directly because the verify helper treats an error as a test failure. The
  // rfind from position 0 is a prefix test.
  auto v = AuditStore(*pool_).verify_chain();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().payload().rfind("deserialize audit: unknown field `actress`", 0), 0u) << v.error().payload();

  sql("UPDATE audit SET raw_json = '{not json' WHERE id = 'a2'");
  v = AuditStore(*pool_).verify_chain();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().payload().rfind("deserialize audit: ", 0), 0u);
}

// Both calls pass identical values, so the base id is the same twice. In it the target's
// underscores become hyphens, and the time is lowercased with its colons and dot as hyphens.
TEST_F(Chain, DecisionAuditIdsCarryThePreviousHash) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = pool_->with_transaction([&](Connection& c) {
      return append_decision_audit(c, AuditAction::kDecisionSuperseded, "dec_auth-tokens_1a2b3c4d5e6f",
                                   "2026-01-02T03:04:05.678Z", "user:desktop");
    });
    ASSERT_TRUE(id.has_value()) << id.error().display();
    ids.push_back(*id);
  }
  EXPECT_EQ(ids[0], "aud_decision_superseded_dec-auth-tokens-1a2b3c4d5e6f_2026-01-02t03-04-05-678z");
  auto c = pool_->acquire();
  const auto first_hash = query_texts(**c, "SELECT record_hash FROM audit WHERE id = '" + ids[0] + "'").at(0);
  // The second id adds an underscore and the first 8 characters of the previous row's hash, which
  // keeps it from colliding with the first in the unique id column.
  EXPECT_EQ(ids[1], ids[0] + "_" + first_hash.substr(0, 8));
  // Only the id is rewritten; target_id keeps the decision's original spelling.
  EXPECT_EQ(query_texts(**c, "SELECT target_id FROM audit ORDER BY sequence"),
            (std::vector<std::string>{"dec_auth-tokens_1a2b3c4d5e6f", "dec_auth-tokens_1a2b3c4d5e6f"}));
  EXPECT_TRUE(verify().intact);
}

}  // namespace
}  // namespace dadid::daemon::store
