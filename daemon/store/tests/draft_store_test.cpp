// Memory drafts on a real ledger: the review transaction with its accept
// checks and audit row, list ordering and undecodable rows, upsert versus
// insert, and the do-not-share flag racing a review.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/draft_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::AuditAction;

// Has the shape of an AWS access key id, AKIA plus 16 characters, so the secret scan behind accept
// reports any field that holds it.
const std::string kSecret = "AKIA0123456789ABCDEF";

// Builds a draft that passes each accept check: a non-blank problem, evidence, and no secret.
// Tests start from it and spoil one thing, so a refusal can be traced to that change. Status and
// reviewer fields stay at their defaults, which the store writes as unreviewed.
SessionMemoryDraft worthy(std::string session_id, std::string created_at = "2026-01-01T00:00:00.000Z") {
  SessionMemoryDraft d;
  // The id must be built before session_id is moved on the next line, or it would read a
  // moved-from string.
  d.id = "draft_" + session_id;
  d.session_id = std::move(session_id);
  d.problem = "fix the flaky test";
  // One reference of each kind: the accept test expects evt_ to become a SessionEvent and art_ a
  // SessionArtifact in the audit evidence.
  d.evidence_refs = {"evt_1", "art_0123"};
  d.redaction_policy_version = "v1";
  d.created_at = std::move(created_at);
  return d;
}

// Each call of s() makes a new DraftStore on the same pool, so one call can affect the next only
// through the ledger itself.
class Drafts : public testutil::LedgerTest {
 protected:
  DraftStore s() const { return DraftStore(pool()); }
  std::int64_t audit_rows() { return count("SELECT COUNT(*) FROM audit"); }
  // Reads the SQL column directly, while get decodes raw_json, so a test can catch the two
  // drifting apart. Both arguments are pasted into the statement and must not contain a quote. A
  // NULL column gives <null> and a missing draft gives <no row>, which keeps the two cases
  // distinct.
  std::string column(const std::string& col, const std::string& id) {
    auto v = texts("SELECT COALESCE(" + col + ", '<null>') FROM session_memory_drafts WHERE id = '" + id + "'");
    return v.empty() ? "<no row>" : v[0];
  }
};

TEST_F(Drafts, AcceptStampsTheDraftAndWritesOneChainedAuditRow) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  auto accepted = s().accept("draft_s1", "dev@example", "2026-01-02T03:04:05.678Z");
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->status, DraftStatus::kAccepted);
  // The new status has to reach three places: the returned draft, the stored JSON read by get, and
  // the status column read below.
  EXPECT_EQ(s().get("draft_s1").value()->status, DraftStatus::kAccepted);
  EXPECT_EQ(column("status", "draft_s1"), "accepted");
  EXPECT_EQ(column("reviewer", "draft_s1"), "dev@example");
  EXPECT_EQ(column("reviewed_at", "draft_s1"), "2026-01-02T03:04:05.678Z");

  // A second review gives the audit table a second row, without which the link between records
  // could not be checked.
  ASSERT_TRUE(s().insert(worthy("s2")));
  ASSERT_TRUE(s().transition("draft_s2", "dev", "2026-01-02T03:04:05.678Z", DraftStatus::kRejected,
                             AuditAction::kDraftRejected));
  EXPECT_EQ(column("status", "draft_s2"), "rejected");

  const auto raws = texts("SELECT raw_json FROM audit ORDER BY sequence");
  ASSERT_EQ(raws.size(), 2u);
  auto first = read_audit_json(raws[0]).value();
  auto second = read_audit_json(raws[1]).value();
  // The id hashes action, draft id and review time joined by bars. The actor is not part of it and
  // is checked separately.
  EXPECT_EQ(first.id, "aud_draft_" + sha256_hex("draft_accepted|draft_s1|2026-01-02T03:04:05.678Z"));
  EXPECT_EQ(first.actor, "dev@example");
  EXPECT_EQ(first.action, AuditAction::kDraftAccepted);
  EXPECT_EQ(first.target_id, std::optional<std::string>("draft_s1"));
  // The first audit row has no predecessor, so its previous hash is empty. The second must carry
  // the first row's record_hash.
  EXPECT_EQ(first.prev_record_hash, std::nullopt);
  ASSERT_EQ(first.evidence.size(), 2u);
  EXPECT_EQ(first.evidence[0], (protocol::EvidenceRef{protocol::EvidenceRef::SessionEvent{"evt_1"}}));
  EXPECT_EQ(first.evidence[1], (protocol::EvidenceRef{protocol::EvidenceRef::SessionArtifact{"art_0123"}}));
  EXPECT_EQ(second.prev_record_hash, std::optional<std::string>(first.record_hash));
  EXPECT_EQ(second.action, AuditAction::kDraftRejected);
  EXPECT_TRUE(AuditStore(pool()).verify_chain().value().intact);
}

// The audit id depends on its three inputs alone, so the same review gives the same id again,
// while a different action on the same draft at the same time gives another.
TEST_F(Drafts, AuditIdIsPinnedAndRepeatable) {
  const auto id = drafts::draft_audit_id(AuditAction::kDraftRejected, "draft_s1", "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(id, "aud_draft_" + sha256_hex("draft_rejected|draft_s1|2026-01-02T03:04:05.678Z"));
  // The prefix aud_draft_ has 10 characters and a SHA-256 digest in hex has 64.
  EXPECT_EQ(id.size(), 10u + 64u);
  EXPECT_EQ(id, drafts::draft_audit_id(AuditAction::kDraftRejected, "draft_s1", "2026-01-02T03:04:05.678Z"));
  EXPECT_NE(id, drafts::draft_audit_id(AuditAction::kDraftAccepted, "draft_s1", "2026-01-02T03:04:05.678Z"));
}

// A refused accept must change nothing: the status stays unreviewed, no reviewer is set and no
// audit row appears. The audit count covers the whole table, so a row left by an earlier case
// would fail the later ones too.
TEST_F(Drafts, RefusedAcceptsLeaveTheDraftUnreviewedAndNoAuditRow) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; kSecret has static
    // storage and needs no capture.
    void (*shape)(SessionMemoryDraft&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing",
       [](SessionMemoryDraft& d) {
         // Text made of spaces, tabs or newlines counts as absent, so this draft lacks content as
         // well as evidence and the message names both.
         d.problem = "   ";
         d.working_approach = std::nullopt;
         d.outcome = "\n\t";
         d.evidence_refs.clear();
       },
       "policy rejected: draft draft_x is not memory-worthy: no problem/working_approach/outcome and no evidence"},
      {"rationale only",
       [](SessionMemoryDraft& d) {
         // Rationale and failed approaches do not make a draft worth keeping by themselves, even
         // with evidence attached.
         d.problem = std::nullopt;
         d.rationale = "because";
         d.failed_approaches = {"tried x"};
         d.evidence_refs = {"evt_1"};
       },
       "policy rejected: draft draft_x is not memory-worthy: no problem/working_approach/outcome"},
      {"no evidence", [](SessionMemoryDraft& d) { d.evidence_refs.clear(); },
       "policy rejected: draft draft_x is not memory-worthy: no evidence_refs"},
      {"secrets in problem and two conventions",
       [](SessionMemoryDraft& d) {
         // Two leaking entries in one list name the field once. The message puts problem first
         // although conventions is set first here, so its order does not come from the order of
         // assignment.
         d.conventions = {"clean", "key " + kSecret, "again " + kSecret};
         d.problem = "leaked " + kSecret;
       },
       "policy rejected: draft draft_x blocked: secrets detected in fields [problem, conventions]"},
      {"secret checked before worthiness",
       [](SessionMemoryDraft& d) {
         // This draft is both unworthy and leaking. Only the secret is reported, which shows that
         // the scan runs before the worthiness check.
         d.problem = std::nullopt;
         d.failed_approaches = {"ok", "used " + kSecret};
         d.evidence_refs.clear();
       },
       "policy rejected: draft draft_x blocked: secrets detected in fields [failedApproaches]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = worthy("x");
    c.shape(d);
    // Every case uses the id draft_x, so upsert is needed; insert would refuse the second round as
    // a duplicate.
    ASSERT_TRUE(s().upsert(d));
    auto r = s().accept("draft_x", "dev", "2026-01-02T00:00:00.000Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(column("status", "draft_x"), "unreviewed");
    EXPECT_EQ(column("reviewer", "draft_x"), "<null>");
    EXPECT_EQ(audit_rows(), 0);
  }
}

// Only an unreviewed draft can be reviewed. Both accept and transition report the status they
// found, and the first review's time and single audit row must survive the later attempts.
TEST_F(Drafts, ReviewsOfReviewedOrUnknownDraftsAreRefused) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  ASSERT_TRUE(s().transition("draft_s1", "dev", "t1", DraftStatus::kRejected, AuditAction::kDraftRejected));
  auto again = s().accept("draft_s1", "dev", "t2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "database error: draft draft_s1 is not unreviewed (status: rejected)");
  auto reject = s().transition("draft_s1", "dev", "t2", DraftStatus::kRejected, AuditAction::kDraftRejected);
  ASSERT_FALSE(reject);
  // payload is the bare message; display, used above, puts the error kind in front of it.
  EXPECT_EQ(reject.error().payload(), "draft draft_s1 is not unreviewed (status: rejected)");
  auto unknown = s().accept("draft_nope", "dev", "t2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "database error: draft not found: draft_nope");
  EXPECT_EQ(audit_rows(), 1);
  EXPECT_EQ(column("reviewed_at", "draft_s1"), "t1");
}

// Exactly one of two simultaneous accepts may win. The loser must see the winner's committed
// status, so reading the status and writing the review cannot be separate steps.
TEST_F(Drafts, TwoConcurrentAcceptsLeaveOneAuditRow) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  std::atomic<int> ok{0};
  // Sized up front so that each thread writes its own slot and needs no lock.
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The times differ by a millisecond, which gives the two reviews different audit ids. A
      // single audit row therefore cannot be explained by an id collision; i is captured by value
      // because the loop goes on changing it.
      auto r = s().accept("draft_s1", "dev" + std::to_string(i), "2026-01-02T00:00:00.00" + std::to_string(i) + "Z");
      if (r)
        ++ok;
      else
        errors[i] = r.error().payload();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The winner leaves its slot empty, so joining both strings gives the loser's message whichever
  // thread that was.
  EXPECT_EQ(errors[0] + errors[1], "draft draft_s1 is not unreviewed (status: accepted)");
  EXPECT_EQ(audit_rows(), 1);
}

TEST_F(Drafts, ListOrdersByCreationThenIdAndSkipsUndecodableRows) {
  ASSERT_TRUE(s().insert(worthy("b", "2026-01-02T00:00:00.000Z")));
  ASSERT_TRUE(s().insert(worthy("c", "2026-01-01T00:00:00.000Z")));
  ASSERT_TRUE(s().insert(worthy("a", "2026-01-02T00:00:00.000Z")));
  // This row shares the earliest creation time with draft_c and its id sorts before it, so a list
  // that stopped at bad JSON would return nothing at all.
  sql("INSERT INTO session_memory_drafts (id, session_id, status, extractor, redaction_policy_version, created_at, "
      "raw_json) VALUES ('draft_bad', 'bad', 'unreviewed', 'structured', 'v1', '2026-01-01T00:00:00.000Z', "
      "'{\"id\":\"draft_bad\",oops')");
  auto all = s().list(std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> ids;
  for (const auto& d : *all) ids.push_back(d.id);
  // Creation time puts c first, then the id settles the tie between a and b, although a was
  // inserted last.
  EXPECT_EQ(ids, (std::vector<std::string>{"draft_c", "draft_a", "draft_b"}));

  ASSERT_TRUE(s().transition("draft_a", "dev", "t", DraftStatus::kCorrected, AuditAction::kDraftCorrected));
  auto corrected = s().list(DraftStatus::kCorrected).value();
  ASSERT_EQ(corrected.size(), 1u);
  EXPECT_EQ(corrected[0].id, "draft_a");

  // Asking for the broken draft by id is an error, whereas list skips it. An unknown id is
  // neither: it succeeds with an empty value.
  auto bad = s().get("draft_bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().starts_with("deserialize draft: ")) << bad.error().payload();
  EXPECT_EQ(s().get("draft_none").value(), std::nullopt);
}

// When the JSON cannot be parsed, the id is still found by scanning the text, even behind another
// key. Its value must be closed by a quote: a cut-off draft_q gives no id rather than a partial
// one.
TEST_F(Drafts, UndecodableIdIsReadFromTheRawText) {
  EXPECT_EQ(drafts::undecodable_draft_id(R"({"x":1,"id":"draft_q","y)"), std::optional<std::string>("draft_q"));
  EXPECT_EQ(drafts::undecodable_draft_id(R"({"id":"draft_q)"), std::nullopt);
  EXPECT_EQ(drafts::undecodable_draft_id("not json"), std::nullopt);
}

// The two writes differ on an existing id: insert fails and keeps the old content, while upsert
// replaces the content and clears the review, so the draft has to be reviewed again.
TEST_F(Drafts, UpsertReopensAReviewedDraftAndInsertRefusesADuplicate) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  ASSERT_TRUE(s().accept("draft_s1", "dev", "t1"));
  auto dup = worthy("s1");
  dup.problem = "other";
  auto r = s().insert(dup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().payload().starts_with("insert draft: ")) << r.error().payload();
  EXPECT_EQ(s().get("draft_s1").value()->problem, std::optional<std::string>("fix the flaky test"));

  ASSERT_TRUE(s().upsert(dup));
  EXPECT_EQ(column("status", "draft_s1"), "unreviewed");
  EXPECT_EQ(column("reviewer", "draft_s1"), "<null>");
  EXPECT_EQ(column("reviewed_at", "draft_s1"), "<null>");
  EXPECT_EQ(s().get("draft_s1").value()->problem, std::optional<std::string>("other"));
}

TEST_F(Drafts, WritesRefuseADraftThatWouldNotReadBack) {
  auto d = worthy("big");
  // One character over the cap is the shortest text that is too long to decode.
  d.problem = std::string(SessionMemoryDraft::kTextCap + 1, 'x');
  auto r = s().insert(d);
  ASSERT_FALSE(r);
  // The write decodes its own JSON before storing it. The decode error is embedded with its
  // display text, which is why the database error prefix appears twice.
  EXPECT_TRUE(r.error().display().starts_with(
      "database error: refusing to persist undecodable draft draft_big: database error: deserialize draft: "))
      << r.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 0);
}

// The flag can be set on a draft already reviewed. It overwrites reviewed_at, here t1 with t2, but
// leaves status and reviewer alone and writes no audit row.
TEST_F(Drafts, DoNotShareKeepsStatusAndReviewerAndReplacesTheTime) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  ASSERT_TRUE(s().transition("draft_s1", "dev", "t1", DraftStatus::kRejected, AuditAction::kDraftRejected));
  ASSERT_TRUE(s().set_do_not_share("draft_s1", true, "t2"));
  auto d = s().get("draft_s1").value();
  EXPECT_TRUE(d->do_not_share);
  EXPECT_EQ(d->status, DraftStatus::kRejected);
  EXPECT_EQ(column("reviewer", "draft_s1"), "dev");
  EXPECT_EQ(column("reviewed_at", "draft_s1"), "t2");
  EXPECT_EQ(audit_rows(), 1);
  auto missing = s().set_do_not_share("draft_none", true, "t3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().payload(), "draft not found: draft_none");
}

// Both calls change the same stored JSON. If the flag read it before the accept and wrote it
// after, the JSON would fall back to unreviewed while the column said accepted, so both effects
// are checked after every round.
TEST_F(Drafts, DoNotShareRacingAReviewKeepsJsonAndColumnInStep) {
  for (int round = 0; round < 20; ++round) {
    const std::string sid = "r" + std::to_string(round);
    ASSERT_TRUE(s().insert(worthy(sid)));
    // ASSERT_TRUE inside the lambda returns from that thread's function only, so both joins below
    // still run after a failure.
    std::thread flag([&] { ASSERT_TRUE(s().set_do_not_share("draft_" + sid, true, "t-flag")); });
    std::thread review([&] { ASSERT_TRUE(s().accept("draft_" + sid, "dev", "t-review")); });
    flag.join();
    review.join();
    auto d = s().get("draft_" + sid).value();
    EXPECT_EQ(d->status, DraftStatus::kAccepted);
    EXPECT_TRUE(d->do_not_share);
    EXPECT_EQ(column("status", "draft_" + sid), "accepted");
    // A further accept must be refused, which would not happen if the race had lost the accepted
    // status.
    auto again = s().accept("draft_" + sid, "dev", "t-again");
    EXPECT_FALSE(again);
  }
  // One row for each of the 20 rounds: neither setting the flag nor the refused third call adds
  // any.
  EXPECT_EQ(audit_rows(), 20);
}

TEST_F(Drafts, SessionDeletionRemovesOnlyThatSessionsDraft) {
  ASSERT_TRUE(s().insert(worthy("s1")));
  ASSERT_TRUE(s().insert(worthy("s2")));
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  // The result tells whether a row was removed, so repeating the deletion is a success that
  // returns false, not an error.
  EXPECT_EQ(DraftStore::delete_for_session_in_tx(conn->get(), "s1"), Result<bool>(true));
  EXPECT_EQ(DraftStore::delete_for_session_in_tx(conn->get(), "s1"), Result<bool>(false));
  EXPECT_EQ(texts("SELECT id FROM session_memory_drafts"), std::vector<std::string>{"draft_s2"});
}

}  // namespace
}  // namespace dadid::daemon::store
