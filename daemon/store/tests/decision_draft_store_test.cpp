// Decision-record drafts and their event log on a real ledger.

#include "daemon/store/decision_draft_store.hpp"

#include <gtest/gtest.h>

#include "dadid_json/codec.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::DecisionDraftQuote;
using protocol::DecisionRecordDraft;

// Serves as the resolution time in most tests and as the reference point from which the metrics
// test counts days back.
constexpr char kNow[] = "2026-06-30T12:00:00.000Z";

// A draft with no constraint quote. The defaults matter to the tests: session "s1" is what the
// pending filter must leave out, and repo "app" is what the kept list looks up. The number 3
// beside the decided text must survive an edit.
DecisionRecordDraft draft(const std::string& id, const std::string& drafted_at = "2026-06-01T00:00:00.000Z",
                          std::optional<std::string> session = "s1", std::optional<std::string> repo = "app") {
  DecisionRecordDraft d;
  d.id = id;
  d.decision_id = "dec_" + id;
  d.session_id = std::move(session);
  d.repo = std::move(repo);
  d.decided = {"use sqlite", 3};
  d.drafted_at = drafted_at;
  return d;
}

class DecisionDrafts : public testutil::LedgerTest {
 protected:
  DecisionDraftStore store() const { return DecisionDraftStore(pool()); }
  // Reads a draft's log straight from the table as "event@time", in id order, so a test sees what
  // was written even after the draft row is gone. The id goes into the SQL as it is and must hold
  // no quote.
  std::vector<std::string> events(const std::string& id) {
    return texts("SELECT event || '@' || at FROM decision_draft_events WHERE draft_id = '" + id + "' ORDER BY id");
  }
  static std::vector<std::string> ids(const Result<std::vector<DecisionRecordDraft>>& list) {
    std::vector<std::string> out;
    for (const auto& d : list.value()) out.push_back(d.id);
    return out;
  }
};

TEST_F(DecisionDrafts, InsertLogsDraftedOnceAndNeverRevivesADiscardedDraft) {
  EXPECT_EQ(store().insert_if_absent(draft("drf_a")), true);
  EXPECT_EQ(events("drf_a"), std::vector<std::string>{"drafted@2026-06-01T00:00:00.000Z"});
  // Read from the columns, not through get(), to hold them to the draft's values.
  EXPECT_EQ(texts("SELECT status || '|' || decision_id || '|' || repo || '|' || surfaced_count FROM "
                  "decision_record_drafts"),
            std::vector<std::string>{"pending|dec_drf_a|app|0"});

  // An existing id (pending or kept) is left as it is.
  ASSERT_TRUE(store().keep("drf_a", std::nullopt, kNow).has_value());
  auto changed = draft("drf_a");
  changed.decided.text = "something else";
  EXPECT_EQ(store().insert_if_absent(changed), false);
  EXPECT_EQ(store().get("drf_a").value()->decided.text, "use sqlite");
  EXPECT_EQ(store().get("drf_a").value()->status, protocol::DecisionDraftStatus::kKept);

  // Discarding returns the draft as it was, then get() finds nothing under its id.
  auto discarded = store().discard("drf_a", kNow);
  ASSERT_TRUE(discarded.has_value()) << discarded.error().display();
  EXPECT_EQ(discarded->id, "drf_a");
  EXPECT_FALSE(store().get("drf_a").value().has_value());
  // The row is gone but the id stays used up: inserting it again returns false, brings no row back
  // and, as the log below shows, adds no second drafted event.
  EXPECT_EQ(store().insert_if_absent(draft("drf_a")), false);
  EXPECT_FALSE(store().get("drf_a").value().has_value());
  EXPECT_EQ(events("drf_a"), (std::vector<std::string>{"drafted@2026-06-01T00:00:00.000Z",
                                                        "kept@2026-06-30T12:00:00.000Z",
                                                        "discarded@2026-06-30T12:00:00.000Z"}));
}

// keep() returns the stored draft and a flag that tells whether an edit changed it. The flag goes
// with the logged event: "kept" when nothing changed, "edited" when something did.
TEST_F(DecisionDrafts, KeepAppliesOnlyRealEdits) {
  auto with_constraint = draft("drf_c");
  with_constraint.constraint = DecisionDraftQuote{"must run offline", 7};
  ASSERT_EQ(store().insert_if_absent(draft("drf_a")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_b")), true);
  ASSERT_EQ(store().insert_if_absent(with_constraint), true);

  // Blank text counts as no edit, so the draft is still kept, with its old wording and a false
  // flag.
  auto blank = store().keep("drf_a", DraftEdits{"   ", std::nullopt}, kNow);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->second);
  EXPECT_EQ(blank->first.decided.text, "use sqlite");
  EXPECT_EQ(blank->first.status, protocol::DecisionDraftStatus::kKept);
  EXPECT_EQ(blank->first.resolved_at, kNow);
  EXPECT_EQ(events("drf_a").back(), "kept@2026-06-30T12:00:00.000Z");

  // No constraint quote: the edit never creates one.
  auto no_quote = store().keep("drf_b", DraftEdits{std::nullopt, "offline"}, kNow);
  ASSERT_TRUE(no_quote.has_value());
  EXPECT_FALSE(no_quote->second);
  EXPECT_FALSE(store().get("drf_b").value()->constraint.has_value());

  // Both edits carry outer whitespace, which is trimmed before storing. Only the text of a quote
  // is replaced: the numbers 3 and 7 stay as drafted.
  auto edited = store().keep("drf_c", DraftEdits{"  use postgres \n", " must be offline "}, kNow);
  ASSERT_TRUE(edited.has_value());
  EXPECT_TRUE(edited->second);
  const auto stored = *store().get("drf_c").value();
  EXPECT_EQ(stored.decided, (DecisionDraftQuote{"use postgres", 3}));
  EXPECT_EQ(stored.constraint, (DecisionDraftQuote{"must be offline", 7}));
  EXPECT_EQ(texts("SELECT status || '|' || resolved_at FROM decision_record_drafts WHERE id = 'drf_c'"),
            std::vector<std::string>{"kept|2026-06-30T12:00:00.000Z"});
  // An edited keep logs "edited" as its last event, so counts of kept drafts have to include both
  // kinds.
  EXPECT_EQ(events("drf_c").back(), "edited@2026-06-30T12:00:00.000Z");

  // An unknown id gives the same not-found error from all three calls.
  for (auto r : {store().keep("zz", std::nullopt, kNow).error(), store().discard("zz", kNow).error(),
                 store().mark_surfaced("zz", kNow).error()}) {
    EXPECT_EQ(r, DaemonError::not_found("decision draft 'zz' not found"));
  }
}

TEST_F(DecisionDrafts, ListsOrderNewestFirstWithTiesById) {
  // drf_b goes in before drf_a with the same time, so the expected order a, b can't come from
  // insertion order.
  ASSERT_EQ(store().insert_if_absent(draft("drf_b", "2026-06-02T00:00:00.000Z")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_a", "2026-06-02T00:00:00.000Z")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_c", "2026-06-03T00:00:00.000Z", "s2")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_k", "2026-06-04T00:00:00.000Z")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_l", "2026-06-04T00:00:00.000Z")), true);
  ASSERT_EQ(store().insert_if_absent(draft("drf_m", "2026-06-04T00:00:00.000Z")), true);
  ASSERT_TRUE(store().keep("drf_l", std::nullopt, "2026-06-10T00:00:00.000Z").has_value());
  ASSERT_TRUE(store().keep("drf_m", std::nullopt, "2026-06-10T00:00:00.000Z").has_value());
  ASSERT_TRUE(store().keep("drf_k", std::nullopt, "2026-06-11T00:00:00.000Z").has_value());

  // The three kept drafts are the newest ones, yet they are absent here because the list holds
  // pending drafts only.
  EXPECT_EQ(ids(store().list_pending(std::nullopt)), (std::vector<std::string>{"drf_c", "drf_a", "drf_b"}));
  EXPECT_EQ(ids(store().list_pending(std::string("s2"))), std::vector<std::string>{"drf_c"});
  // drf_k was kept last and the other two at one instant, so newest first with ties by id gives k,
  // l, m. A limit of 1 then leaves drf_k.
  EXPECT_EQ(ids(store().kept_for_repo("app", 10)), (std::vector<std::string>{"drf_k", "drf_l", "drf_m"}));
  EXPECT_EQ(ids(store().kept_for_repo("app", 1)), std::vector<std::string>{"drf_k"});
  EXPECT_TRUE(store().kept_for_repo("other", 1).value().empty());
}

TEST_F(DecisionDrafts, MetricsCountTheLogAndStaleKeptDrafts) {
  // An empty ledger gives zero counts and no error, with the window still filled in.
  auto empty = store().metrics(kNow);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DraftMetrics{});
  EXPECT_EQ(empty->window_days, 60u);

  for (const auto* id : {"drf_61", "drf_59", "drf_surf", "drf_edit", "drf_gone"})
    ASSERT_EQ(store().insert_if_absent(draft(id)), true);
  // The two dates sit one day either side of the 60-day window, and drf_surf is well past it but
  // gets surfaced below, which takes it out of the stale count.
  ASSERT_TRUE(store().keep("drf_61", std::nullopt, "2026-04-30T12:00:00.000Z").has_value());    // 61 days
  ASSERT_TRUE(store().keep("drf_59", std::nullopt, "2026-05-02T12:00:00.000Z").has_value());    // 59 days
  ASSERT_TRUE(store().keep("drf_surf", std::nullopt, "2026-04-01T12:00:00.000Z").has_value());  // 90 days
  auto surfaced = store().mark_surfaced("drf_surf", kNow);
  ASSERT_TRUE(surfaced.has_value());
  EXPECT_EQ(surfaced->surfaced_count, 1u);
  EXPECT_EQ(surfaced->last_surfaced_at, kNow);
  ASSERT_TRUE(store().keep("drf_edit", DraftEdits{"new text", std::nullopt}, kNow).has_value());
  ASSERT_TRUE(store().discard("drf_gone", kNow).has_value());

  auto m = store().metrics(kNow);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // The count comes from the log, so drf_gone is still among the five although its row was
  // deleted.
  EXPECT_EQ(m->drafted, 5u);
  EXPECT_EQ(m->kept, 4u);  // three kept events and one edited
  EXPECT_EQ(m->edited, 1u);
  EXPECT_EQ(m->discarded, 1u);
  EXPECT_EQ(m->resurfaced, 1u);
  // Only drf_61 counts: drf_59 is too recent, drf_surf has been surfaced and drf_edit was kept
  // just now.
  EXPECT_EQ(m->kept_never_resurfaced, 1u);
  EXPECT_EQ(json::write(*m), R"({"drafted":5,"kept":4,"discarded":1,"edited":1,"resurfaced":1,)"
                             R"("keptNeverResurfaced":1,"windowDays":60})");
}

}  // namespace
}  // namespace dadid::daemon::store
