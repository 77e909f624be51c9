/*
 * Checks how a merge is judged to lack review evidence, in two layers. The ledger tests write
 * events through the event store, read back the rows before an anchor with prior_scope_events, and
 * pass them to review_evidence_missing. Those rows come newest first, so the order and the cut-off
 * of the scan decide which evidence can be found. The last test skips the ledger and asks
 * review_clears about single events, one requirement at a time.
 */
#include "daemon/rules/review_before_merge.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/store/event_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

using namespace testing;
using Kind = ReviewRequirement::Kind;

// The repo "app" and root "/src/app" are the pair that the fixture's scan() asks for, so an event
// built here is in scope until a test changes one of them.
DadidEvent scoped(std::string id, DadidEventKind kind, std::string occurred_at, std::string summary = "work") {
  auto e = event(kind, "app");
  e.id = std::move(id);
  e.workspace_root = "/src/app";
  e.occurred_at = std::move(occurred_at);
  e.summary = std::move(summary);
  return e;
}

// With no pr the "prNumber" key is left out altogether, which is a different case from an empty
// string. The value is passed as a MetadataValue so that a test can also give it the wrong type.
DadidEvent marker(std::string id, std::string occurred_at, std::optional<MetadataValue> pr,
                  std::string source = "explicit_marker") {
  auto e = scoped(std::move(id), DadidEventKind::kManual, std::move(occurred_at));
  e.metadata["reviewStatus"] = MetadataValue{std::string("complete")};
  e.metadata["reviewSource"] = MetadataValue{std::move(source)};
  if (pr) e.metadata["prNumber"] = *pr;
  return e;
}

// A row that holds no event carries no id to compare, so it shows up as "<boundary>" and keeps its
// place in the expected order.
std::vector<std::string> ids_of(const std::vector<ScanRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (const auto* e = std::get_if<DadidEvent>(&row)) {
      out.push_back(e->id);
    } else {
      out.push_back("<boundary>");
    }
  }
  return out;
}

class ReviewBeforeMerge : public store::testutil::LedgerTest {
 protected:
  // Stores the events through the event store, with `raw` in place of the
  // event's JSON where given.
  void store(const std::vector<DadidEvent>& events, std::optional<std::string> raw = std::nullopt) {
    // All events of one call share a transaction, and the first insert that fails ends the loop
    // and hands its error to the assertion below.
    auto r = pool().with_transaction([&](store::Connection& tx) -> Result<void> {
      for (const auto& e : events) {
        // The raw text replaces the JSON of every event in the call, while the event itself is
        // still passed to the insert. A test that wants one corrupt row among good ones therefore
        // stores it in a call of its own.
        const std::string json = raw ? *raw : protocol::write_dadid_event(e);
        if (auto i = store::EventStore::insert_event_row_with_sync_mode(tx, e, json, false); !i) return i;
      }
      return {};
    });
    // A failed ASSERT leaves only this helper, not the test that called it, so later checks in the
    // test still run and may fail as a consequence.
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<ScanRow> scan(const PriorScopeAnchor& anchor) {
    // A failed query is recorded as a test failure and then yields an empty list, which keeps the
    // caller from dereferencing an error.
    auto rows = prior_scope_events(pool(), "/src/app", "app", anchor);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<ScanRow>{};
  }
};

TEST_F(ReviewBeforeMerge, AnchorOrdersEqualInstantsById) {
  // The same instant as evt_a and evt_c, spelled with milliseconds. Compared as text, ".000Z"
  // sorts before "Z" and evt_b would fall behind evt_a; the expected order c, b, a holds only if
  // the times are compared as instants.
  const auto b = scoped("evt_b", DadidEventKind::kGitMerge, "2026-03-01T10:00:00.000Z");
  store({scoped("evt_a", DadidEventKind::kGitCommit, "2026-03-01T10:00:00Z"), b,
         scoped("evt_c", DadidEventKind::kGitCommit, "2026-03-01T10:00:00Z"),
         scoped("evt_old", DadidEventKind::kGitCommit, "2026-03-01T09:59:59Z"),
         scoped("evt_later", DadidEventKind::kGitCommit, "2026-03-01T10:00:01Z")});
  // Each of these two differs from the scope in one field only and is older than every anchor used
  // here, so nothing but the scope filter can keep it out.
  auto other_repo = scoped("evt_other", DadidEventKind::kGitCommit, "2026-03-01T09:00:00Z");
  other_repo.repo = "other";
  auto other_root = scoped("evt_root", DadidEventKind::kGitCommit, "2026-03-01T09:00:00Z");
  other_root.workspace_root = "/elsewhere";
  store({other_repo, other_root});

  // evt_c has the merge's instant but a greater id, so it counts as coming after evt_b and is left
  // out, as is evt_later; evt_a has the smaller id and stays.
  EXPECT_EQ(ids_of(scan(anchor_after(b))), (std::vector<std::string>{"evt_a", "evt_old"}));
  // An instant includes every event at it, newest id first.
  EXPECT_EQ(ids_of(scan(anchor_at("2026-03-01T10:00:00Z"))),
            (std::vector<std::string>{"evt_c", "evt_b", "evt_a", "evt_old"}));
  // The merge's own id is excluded even when the anchor's time moved.
  auto moved = b;
  moved.occurred_at = "2026-03-02T00:00:00Z";
  EXPECT_EQ(ids_of(scan(anchor_after(moved))), (std::vector<std::string>{"evt_later", "evt_c", "evt_a", "evt_old"}));
}

TEST_F(ReviewBeforeMerge, CorruptMergeRowIsABoundaryCorruptCommitRowIsSkipped) {
  store({scoped("evt_1", DadidEventKind::kGitCommit, "2026-03-01T10:00:00Z", "code review complete")});
  store({scoped("evt_2", DadidEventKind::kGitMerge, "2026-03-01T11:00:00Z")}, "{not json");
  // "[]" is well-formed JSON but not an event object, so this covers a different failure from the
  // unparsable text of evt_2.
  store({scoped("evt_3", DadidEventKind::kGitCommit, "2026-03-01T12:00:00Z")}, "[]");
  store({scoped("evt_4", DadidEventKind::kGitCommit, "2026-03-01T13:00:00Z")});
  // This merge is never stored: the anchor is built from the event itself, so the scan needs no
  // row for it.
  const auto merge = scoped("evt_9", DadidEventKind::kGitMerge, "2026-03-01T14:00:00Z");

  const auto rows = scan(anchor_after(merge));
  // evt_3 leaves no trace, whereas evt_2 leaves a boundary row even though its JSON cannot be
  // read.
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"evt_4", "<boundary>", "evt_1"}));
  // The unreadable merge stops the walk before the reviewed commit.
  EXPECT_TRUE(review_evidence_missing(rows, ReviewRequirement::any_evidence()));

  // Without the corrupt merge, the corrupt commit is simply passed over.
  sql("DELETE FROM event_ingest_seq WHERE event_id = 'evt_2'; DELETE FROM events WHERE id = 'evt_2'");
  const auto rest = scan(anchor_after(merge));
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{"evt_4", "evt_1"}));
  EXPECT_FALSE(review_evidence_missing(rest, ReviewRequirement::any_evidence()));
}

TEST_F(ReviewBeforeMerge, WalkStopsAtThePreviousMerge) {
  store({scoped("evt_1", DadidEventKind::kGitCommit, "2026-03-01T10:00:00Z", "Review approved"),
         scoped("evt_2", DadidEventKind::kGitMerge, "2026-03-01T11:00:00Z"),
         scoped("evt_3", DadidEventKind::kGitCommit, "2026-03-01T12:00:00Z")});
  const auto merge = scoped("evt_9", DadidEventKind::kGitMerge, "2026-03-01T14:00:00Z");
  // Read newest first, evt_3 has no evidence and evt_2 is a merge without any, so the walk ends
  // there and the approval in evt_1 does not count.
  EXPECT_TRUE(review_evidence_missing(scan(anchor_after(merge)), ReviewRequirement::any_evidence()));

  // The first merge ever in a scope has nothing before it.
  const auto first = scoped("evt_0", DadidEventKind::kGitMerge, "2026-01-01T00:00:00Z");
  // An empty scan counts as missing evidence, not as nothing to complain about.
  const auto none = scan(anchor_after(first));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(review_evidence_missing(none, ReviewRequirement::any_evidence()));

  // A previous merge that carries evidence itself clears.
  auto reviewed_merge = marker("evt_10", "2026-03-01T15:00:00Z", std::nullopt);
  // Changing the kind keeps the marker's metadata, giving a merge that both ends the walk and
  // carries evidence. It has to be examined for evidence before it stops the walk, or the check
  // below would fail.
  reviewed_merge.kind = DadidEventKind::kGitMerge;
  store({reviewed_merge});
  const auto next = scoped("evt_11", DadidEventKind::kGitMerge, "2026-03-01T16:00:00Z");
  EXPECT_FALSE(review_evidence_missing(scan(anchor_after(next)), ReviewRequirement::any_evidence()));
}

TEST_F(ReviewBeforeMerge, RequirementsOnTheLedger) {
  store({scoped("evt_1", DadidEventKind::kGitMerge, "2026-03-01T09:00:00Z"),
         marker("evt_2", "2026-03-01T10:00:00Z", MetadataValue{std::string("42")}),
         scoped("evt_3", DadidEventKind::kGitCommit, "2026-03-01T11:00:00Z")});
  // The rows are evt_3, evt_2, evt_1. The marker in evt_2 names 42, so it satisfies any evidence
  // and PR 42 but not PR 43, and pr_missing() is not satisfied even by a complete marker.
  const auto rows = scan(anchor_at("2026-03-01T12:00:00Z"));
  EXPECT_FALSE(review_evidence_missing(rows, ReviewRequirement::any_evidence()));
  EXPECT_FALSE(review_evidence_missing(rows, ReviewRequirement::pr_bound(42)));
  EXPECT_TRUE(review_evidence_missing(rows, ReviewRequirement::pr_bound(43)));
  EXPECT_TRUE(review_evidence_missing(rows, ReviewRequirement::pr_missing()));
}

TEST_F(ReviewBeforeMerge, WindowHoldsTheNewest500Rows) {
  std::vector<DadidEvent> events = {scoped("evt_0000", DadidEventKind::kGitCommit, "2026-03-01T00:00:00Z",
                                           "code review complete")};
  // One event per minute gives each a distinct time, so ids play no part in the order: i = 1 is
  // 00:01 and i = 500 is 08:20. With evt_0000 from the day before, 501 commits precede the merge.
  for (int i = 1; i <= 500; ++i) {
    events.push_back(scoped(fmt::format("evt_{:04}", i), DadidEventKind::kGitCommit,
                            fmt::format("2026-03-02T{:02}:{:02}:00Z", i / 60, i % 60)));
  }
  store(events);
  const auto merge = scoped("evt_merge", DadidEventKind::kGitMerge, "2026-03-03T00:00:00Z");
  auto rows = scan(anchor_after(merge));
  // This must be an ASSERT, since front() and back() below are undefined on an empty vector.
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(ids_of(rows).front(), "evt_0500");
  EXPECT_EQ(ids_of(rows).back(), "evt_0001");
  // The reviewed commit is the 501st row back: outside the window.
  EXPECT_TRUE(review_evidence_missing(rows, ReviewRequirement::any_evidence()));

  // Removing the newest row moves the window back by one: it now runs from evt_0499 to evt_0000,
  // again 500 rows, and takes in the reviewed commit.
  sql("DELETE FROM event_ingest_seq WHERE event_id = 'evt_0500'; DELETE FROM events WHERE id = 'evt_0500'");
  rows = scan(anchor_after(merge));
  EXPECT_EQ(ids_of(rows).back(), "evt_0000");
  EXPECT_FALSE(review_evidence_missing(rows, ReviewRequirement::any_evidence()));
}

TEST(ReviewClears, MarkersAndPhrasesPerRequirement) {
  const auto any = ReviewRequirement::any_evidence();
  const auto missing = ReviewRequirement::pr_missing();
  const auto pr42 = ReviewRequirement::pr_bound(42);

  auto status_only = scoped("e", DadidEventKind::kGitCommit, "t");
  // A status without "reviewSource" is enough for any evidence, but not for a requirement bound to
  // a PR.
  status_only.metadata["reviewStatus"] = MetadataValue{std::string("complete")};
  EXPECT_TRUE(review_clears(status_only, any));
  EXPECT_FALSE(review_clears(status_only, pr42));
  EXPECT_FALSE(review_clears(status_only, missing));

  // The phrase is found inside a longer summary and regardless of case, yet free text names no PR
  // in a form that pr_bound accepts.
  auto phrase = scoped("e", DadidEventKind::kGitCommit, "t", "Claude Review Complete, shipping");
  EXPECT_TRUE(review_clears(phrase, any));
  EXPECT_FALSE(review_clears(phrase, pr42));
  EXPECT_FALSE(review_clears(phrase, missing));
  for (const char* summary : {"code review complete", "Codex review complete", "REVIEW APPROVED", "approved review"}) {
    EXPECT_TRUE(review_clears(scoped("e", DadidEventKind::kGitCommit, "t", summary), any)) << summary;
  }
  EXPECT_FALSE(review_clears(scoped("e", DadidEventKind::kGitCommit, "t", "review pending"), any));
  // Another status text falls back to the summary.
  auto other_status = phrase;
  // The status value is compared with case, unlike the summary: "Complete" is not "complete", so
  // only the phrase clears this event, and once the summary is "wip" nothing does.
  other_status.metadata["reviewStatus"] = MetadataValue{std::string("Complete")};
  EXPECT_TRUE(review_clears(other_status, any));
  other_status.summary = "wip";
  EXPECT_FALSE(review_clears(other_status, any));

  struct Case {
    MetadataValue pr;
    bool clears;
  };
  // The number must be a string that is wholly an integer. A sign and leading zeros are accepted,
  // so "+42" and "042" both equal 42; trailing letters, a leading space, a lone sign and an empty
  // string are not. An integer-typed 42 fails on its type, and the twenty-digit value exceeds the
  // int64 range.
  const Case cases[] = {
      {MetadataValue{std::string("42")}, true},   {MetadataValue{std::string("+42")}, true},
      {MetadataValue{std::string("042")}, true},  {MetadataValue{std::string("42a")}, false},
      {MetadataValue{std::string("")}, false},    {MetadataValue{std::string("-")}, false},
      {MetadataValue{std::string(" 42")}, false}, {MetadataValue{std::int64_t{42}}, false},
      {MetadataValue{std::string("99999999999999999999")}, false},
  };
  for (const auto& c : cases) {
    const auto m = marker("e", "t", c.pr);
    EXPECT_EQ(review_clears(m, pr42), c.clears) << protocol::write_dadid_event(m);
    // However its number reads, each marker fails pr_missing and passes any_evidence, because its
    // status alone is enough for the latter.
    EXPECT_FALSE(review_clears(m, missing));
    EXPECT_TRUE(review_clears(m, any));
  }
  EXPECT_TRUE(review_clears(marker("e", "t", MetadataValue{std::string("-7")}), ReviewRequirement::pr_bound(-7)));
  // The lowest int64 has a magnitude one above the highest, 9223372036854775807, so parsing the
  // digits as a positive value and negating afterwards would overflow.
  EXPECT_TRUE(review_clears(marker("e", "t", MetadataValue{std::string("-9223372036854775808")}),
                            ReviewRequirement::pr_bound(std::numeric_limits<std::int64_t>::min())));
  // A matching number is not enough: the source must be "explicit_marker", and a marker without a
  // number is not bound to any PR.
  EXPECT_FALSE(review_clears(marker("e", "t", MetadataValue{std::string("42")}, "hook"), pr42));
  EXPECT_FALSE(review_clears(marker("e", "t", std::nullopt), pr42));
}

}  // namespace
}  // namespace dadid::daemon::rules
