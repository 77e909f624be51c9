/*
 * Runs raw SQL against a newly opened ledger to pin down the rules the database itself enforces:
 * event numbering, checks, unique and foreign keys, rows that may not be rewritten, and the
 * full-text index. SetUp opens the ledger and takes one pooled connection, which the whole test
 * then shares. Setup statements go through exec, while statements whose outcome is under test go
 * through failure, which turns the result into text to compare with the exact message.
 */
#include <gtest/gtest.h>

#include "daemon/store/ledger.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_int;
using testutil::query_texts;

class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    conn_.emplace(std::move(*c));
  }
  Connection& conn() { return conn_->get(); }
  // The error text of a statement expected to fail.
  std::string failure(const std::string& sql) {
    // The second argument is the label that comes back as the "sql: " prefix in the expected
    // messages.
    auto r = conn().exec_script(sql, "sql");
    // Success is returned as text too, so a statement that should have been refused shows up as a
    // plain mismatch.
    if (r) return "(succeeded)";
    return r.error().payload();
  }
  // The id is pasted into the SQL, so it must not contain a quote. received_at is left out because
  // the database fills it in.
  void insert_event(const std::string& id) {
    exec(conn(), "INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, "
                 "raw_json) VALUES ('" + id + "', 'manual', 't', 't', '/w', 'r', 'main', 's', '{}')");
  }

  // Members are destroyed in reverse order: the connection goes first, then the pool, then the
  // directory holding the file. Keep this order.
  testing::TempDir dir_;
  std::optional<LedgerPool> pool_;
  std::optional<PooledConnection> conn_;
};

TEST_F(Schema, EventsAreNumberedInInsertOrderAndNumbersAreNeverReused) {
  exec(conn(), "BEGIN");
  insert_event("e1");
  insert_event("e2");
  exec(conn(), "COMMIT");
  EXPECT_EQ(query_texts(conn(), "SELECT event_id FROM event_ingest_seq ORDER BY seq"),
            (std::vector<std::string>{"e1", "e2"}));
  // Removing e2 also removes its number, leaving only 1. The next event still gets 3, where
  // highest plus one would have given 2 again.
  exec(conn(), "DELETE FROM events WHERE id = 'e2'");
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM event_ingest_seq"), 1);
  insert_event("e3");
  EXPECT_EQ(query_int(conn(), "SELECT seq FROM event_ingest_seq WHERE event_id = 'e3'"), 3);
  // Only the shape of the time is checked, since its value depends on the clock: UTC with three
  // digits of milliseconds.
  EXPECT_EQ(query_int(conn(),
                      "SELECT received_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:"
                      "[0-9][0-9].[0-9][0-9][0-9]Z' FROM events WHERE id = 'e3'"),
            1);

  // This row refers to e1, so e1 can no longer be deleted, while e2 could be. The second guidance
  // row changes only the id and so clashes on the dedupe key.
  exec(conn(), "INSERT INTO guidance VALUES ('g1', 'e1', 't', 'k', 'r', 'c', 'low', 'T', '{}')");
  EXPECT_EQ(failure("DELETE FROM events WHERE id = 'e1'"), "sql: FOREIGN KEY constraint failed");
  EXPECT_EQ(failure("INSERT INTO guidance VALUES ('g2', 'e1', 't', 'k', 'r', 'c', 'low', 'T', '{}')"),
            "sql: UNIQUE constraint failed: guidance.dedupe_key");
}

TEST_F(Schema, ConstraintsOfTheSmallTables) {
  const struct {
    const char* sql;
    // A failed CHECK is reported with the text of its expression, so even the spacing inside the
    // IN lists must match the schema.
    const char* error;
  } cases[] = {
      {"INSERT INTO store_identity VALUES (2, 'x')", "sql: CHECK constraint failed: id = 1"},
      {"INSERT INTO store_identity VALUES (1, 'x')", "sql: UNIQUE constraint failed: store_identity.id"},
      {"INSERT INTO reveal_consent VALUES (2, 't', 1, '[]')", "sql: CHECK constraint failed: id = 1"},
      {"INSERT INTO stream_optin (scope_kind, scope_id, workspace_id, enabled, decided_by) "
       "VALUES ('team', 's', 'w', 1, 'me')",
       "sql: CHECK constraint failed: scope_kind IN ('repository','repo_instance')"},
      {"INSERT INTO stream_optin (scope_kind, scope_id, workspace_id, enabled, decided_by) "
       "VALUES ('repository', 's', 'w', 2, 'me')",
       "sql: CHECK constraint failed: enabled IN (0,1)"},
      {"INSERT INTO rule_candidates (id, category, status, confidence, created_at, raw_json) "
       "VALUES ('c', 'x', 'maybe', 'low', 't', '{}')",
       "sql: CHECK constraint failed: status IN ('proposed', 'approved', 'rejected')"},
      {"INSERT INTO day_labels VALUES ('2026-01-01', 'meh', NULL, 't')",
       "sql: CHECK constraint failed: label IN ('good', 'bad')"},
      {"INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) "
       "VALUES ('e', 'missing', 'stop', 't', '{}')",
       "sql: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.sql), c.error) << c.sql;
  // Opening the ledger already wrote the single identity row, which is why inserting id 1 above is
  // a duplicate.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM store_identity"), 1);
}

TEST_F(Schema, PauseTrialsAreAppendOnly) {
  exec(conn(), "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at) "
               "VALUES ('p1', 's', 'k', 'shown', '[]', '2026-01-01T00:00:00.000Z')");
  EXPECT_EQ(failure("INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at) "
                    "VALUES ('p2', 's', 'k', 'shown', '[]', 't')"),
            "sql: UNIQUE constraint failed: pause_trials.session_id, pause_trials.trigger_kind");
  EXPECT_EQ(failure("UPDATE pause_trials SET outcome = 'ok', outcome_at = 't'"), "(succeeded)");
  // The stored value is already 'shown', so even an update that changes nothing is refused for
  // this column.
  EXPECT_EQ(failure("UPDATE pause_trials SET assignment = 'shown'"),
            "sql: pause_trials is append-only: only outcome may be filled in");
  // p1 was inserted without a local_day, so the first update fills it in and the second, with
  // another day, is refused.
  EXPECT_EQ(failure("UPDATE pause_trials SET local_day = '2026-01-01'"), "(succeeded)");
  EXPECT_EQ(failure("UPDATE pause_trials SET local_day = '2026-01-02'"),
            "sql: pause_trials is append-only: local_day may be filled in once, never rewritten");
}

TEST_F(Schema, MemoryFullTextIndexFollowsTheAtoms) {
  exec(conn(), "INSERT INTO memory_atoms VALUES ('m1', 'we tested the parser', 'personal', NULL, 't', '[]', '{}')");
  // 'testing' finds 'tested' because the index compares word stems. The NULL repo must be indexed
  // as an empty string, since joining a NULL would make the whole text NULL.
  EXPECT_EQ(query_texts(conn(), "SELECT id || '|' || source_repo FROM memory_atoms_fts WHERE memory_atoms_fts "
                                "MATCH 'testing'"),
            std::vector<std::string>{"m1|"});
  exec(conn(), "UPDATE memory_atoms SET content = 'other words' WHERE id = 'm1'");
  // The old word is gone and one row is left, so the update replaced the entry instead of adding a
  // second.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM memory_atoms_fts WHERE memory_atoms_fts MATCH 'parser'"), 0);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM memory_atoms_fts"), 1);
  exec(conn(), "DELETE FROM memory_atoms");
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM memory_atoms_fts"), 0);
}

}  // namespace
}  // namespace dadid::daemon::store
