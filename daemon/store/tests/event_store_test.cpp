/*
 * Stores events and reads them back in upload order, where the sequence number given at insertion,
 * not the event's own time, fixes the place. The fixture writes an event and its JSON in one
 * transaction, then flattens list results to text such as 1:a so that sequence and id are compared
 * together. The cases cover cursor bounds, withheld rows, refused inserts and JSON that no longer
 * decodes.
 */
#include <gtest/gtest.h>

#include "daemon/store/event_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::DadidEvent;
using protocol::DadidEventKind;

// The id also feeds the summary and the changed path, so events with different ids differ in
// content too.
DadidEvent make_event(const std::string& id, const std::string& occurred = "2026-03-01T10:00:00Z") {
  DadidEvent e;
  e.id = id;
  e.kind = DadidEventKind::kGitCommit;
  e.occurred_at = occurred;
  e.observed_at = "2026-03-01T10:00:01.000Z";
  e.workspace_root = "/src/app";
  e.repo = "app";
  e.branch = "main";
  e.commit = "abc123";
  e.summary = "commit " + id;
  e.changed_paths = {"src/" + id + ".cpp"};
  return e;
}

class Events : public testutil::LedgerTest {
 protected:
  // An error from the insert comes back through with_transaction with its kind intact, which the
  // duplicate and trigger tests rely on.
  Result<void> insert(const DadidEvent& e, bool no_sync = false) {
    return pool().with_transaction([&](Connection& tx) {
      return EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), no_sync);
    });
  }
  static std::vector<std::string> ids(const Result<std::vector<SeqEvent>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r) {
      for (const auto& [seq, e] : *r) out.push_back(std::to_string(seq) + ":" + e.id);
    }
    return out;
  }
};

TEST_F(Events, InsertionOrderNotEventTimeOrdersTheUpload) {
  ASSERT_TRUE(insert(make_event("new", "2026-03-05T00:00:00Z")));
  // Ingested late but committed long ago: still after everything before it.
  ASSERT_TRUE(insert(make_event("old", "2020-01-01T00:00:00Z")));
  ASSERT_TRUE(insert(make_event("third")));

  EventStore store(pool());
  EXPECT_EQ(ids(store.list_from_start(10)), (std::vector<std::string>{"1:new", "2:old", "3:third"}));
  // The cursor is exclusive and numbering starts at 1, so starting after 0 is the same as starting
  // from the beginning.
  EXPECT_EQ(ids(store.list_after_seq(0, 2)), ids(store.list_from_start(2)));
  EXPECT_EQ(ids(store.list_after_seq(1, 10)), (std::vector<std::string>{"2:old", "3:third"}));
  EXPECT_TRUE(ids(store.list_after_seq(3, 10)).empty());

  auto all = store.list_from_start(1);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at(0).second, make_event("new", "2026-03-05T00:00:00Z"));
  EXPECT_EQ(texts("SELECT kind || '|' || commit_sha || '|' || no_sync FROM events WHERE id = 'new'"),
            std::vector<std::string>{"git_commit|abc123|0"});
}

TEST_F(Events, NoSyncEventsAreNeverListed) {
  ASSERT_TRUE(insert(make_event("a")));
  ASSERT_TRUE(insert(make_event("private"), true));
  ASSERT_TRUE(insert(make_event("b")));
  EventStore store(pool());
  // The withheld event still uses up number 2, so readers must accept gaps in the sequence.
  EXPECT_EQ(ids(store.list_from_start(10)), (std::vector<std::string>{"1:a", "3:b"}));
  // The limit counts listed rows only: with room for one after 1, the hidden 2 does not take the
  // place of 3.
  EXPECT_EQ(ids(store.list_after_seq(1, 1)), (std::vector<std::string>{"3:b"}));
}

TEST_F(Events, DuplicateIdIsTheDuplicateErrorAndChangesNothing) {
  ASSERT_TRUE(insert(make_event("a")));
  auto changed = make_event("a");
  changed.summary = "other";
  auto dup = insert(changed);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), DaemonError::Kind::DuplicateConstraint);
  EXPECT_EQ(dup.error().payload(), "event id a: UNIQUE constraint failed: events.id");
  EXPECT_EQ(texts("SELECT summary FROM events"), std::vector<std::string>{"commit a"});
  // The refused insert leaves no sequence number behind, so b gets 2 next.
  EXPECT_EQ(count("SELECT MAX(seq) FROM event_ingest_seq"), 1);
  ASSERT_TRUE(insert(make_event("b")));
  EXPECT_EQ(ids(EventStore(pool()).list_from_start(10)), (std::vector<std::string>{"1:a", "2:b"}));
}

TEST_F(Events, OtherFailuresAreDatabaseErrors) {
  // SQLite reports this abort as a constraint failure as well, so a constraint code alone must not
  // be read as a duplicate id.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'read only'); END");
  auto r = insert(make_event("a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(r.error().payload(), "insert event: read only");
}

TEST_F(Events, AnUndecodableRowStopsTheUploadList) {
  ASSERT_TRUE(insert(make_event("a")));
  ASSERT_TRUE(insert(make_event("b")));
  // The bad row fails the whole list instead of being skipped, so an upload cannot pass over it
  // unnoticed. A limit of 1 ends before reaching it and still works.
  sql("UPDATE events SET raw_json = '{\"id\":\"b\",\"kind\":\"rebase\"}' WHERE id = 'b'");
  auto r = EventStore(pool()).list_from_start(10);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().payload().starts_with("deserialize event: ")) << r.error().payload();
  EXPECT_EQ(ids(EventStore(pool()).list_from_start(1)), std::vector<std::string>{"1:a"});
}

}  // namespace
}  // namespace dadid::daemon::store
