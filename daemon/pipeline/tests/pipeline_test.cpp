/*
 * Drives event ingestion on a real ledger and checks it from two sides: the returned cards and the
 * rows left in events, guidance and audit. An accepted event is stored with its policy_applied row
 * first; then the rules, the review check and the merge guard evasion check may add cards, each
 * with a guidance_issued row. Tests build the pipeline over fake rules and one shared fake
 * provider, and prepare history or the guard mode by writing rows directly.
 */
#include "daemon/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/time/time.hpp"
#include "pipeline_fixture.hpp"

namespace dadid::daemon::pipeline {
namespace {

using protocol::DadidEventKind;
using protocol::MetadataValue;
using testutil::make_event;
using testutil::set_meta;

class PipelineTest : public store::testutil::LedgerTest {
 protected:
  // A pipeline over `rules` and the fake provider.
  Pipeline pipeline(std::vector<std::unique_ptr<rules::Rule>> rules = {},
                    std::shared_ptr<memory::ReplayFixtureWriter> writer = nullptr) {
    // The rules are registered in vector order, which later decides the order of their cards. A
    // refused registration marks the test as failed but does not stop it.
    rules::RuleRegistry registry;
    for (auto& r : rules) EXPECT_TRUE(registry.register_rule(std::move(r)).has_value());
    return Pipeline(pool(), std::make_shared<SuggestionService>(std::move(registry), provider_, std::move(writer)));
  }
  // Filled by push_back because a braced list would have to copy its elements, and unique_ptr
  // cannot be copied.
  static std::vector<std::unique_ptr<rules::Rule>> one_rule(std::string id, DadidEventKind kind) {
    std::vector<std::unique_ptr<rules::Rule>> v;
    v.push_back(std::make_unique<testutil::FakeRule>(std::move(id), kind));
    return v;
  }

  std::int64_t events() { return count("SELECT COUNT(*) FROM events"); }
  std::int64_t audits(const std::string& action) {
    return count("SELECT COUNT(*) FROM audit WHERE action = '" + action + "'");
  }
  std::int64_t audits() { return count("SELECT COUNT(*) FROM audit"); }

  // Stores an event row directly (no audit, no rules), as earlier history.
  void store_event(const protocol::DadidEvent& e, const std::string& raw_json = {}) {
    // With no raw_json the event's own JSON is stored; other text lets a test plant a row whose
    // columns are valid but whose JSON cannot be parsed.
    auto r = pool().with_transaction([&](store::Connection& tx) {
      return store::EventStore::insert_event_row_with_sync_mode(
          tx, e, raw_json.empty() ? protocol::write_dadid_event(e) : raw_json, false);
    });
    // A failure here returns from this helper only; the calling test runs on, marked as failed.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  void set_mode(const std::string& mode) {
    sql("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('merge_guard.mode', '" + mode +
        "', 'now')");
  }

  static std::vector<std::string> rule_ids(const std::vector<protocol::Guidance>& cards) {
    std::vector<std::string> ids;
    for (const auto& g : cards) ids.push_back(g.candidate.rule_id);
    return ids;
  }

  // Shared with the pipelines built above, so setting `failing` or `with_receipt` also affects a
  // pipeline that already exists.
  std::shared_ptr<testutil::FakeProvider> provider_ = std::make_shared<testutil::FakeProvider>();
};

TEST_F(PipelineTest, ReservedReviewFieldsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::pair<std::string, MetadataValue>> meta;
    std::string refusal;  // empty: accepted
  };
  // The match is on exact text, and with both fields reserved the refusal names the source, as the
  // first case shows. "Complete" with a capital, a boolean source and an integer status all pass.
  const Case cases[] = {
      {{{"reviewStatus", {std::string("complete")}}, {"reviewSource", {std::string("explicit_marker")}}},
       "reviewSource 'explicit_marker' is reserved"},
      {{{"reviewStatus", {std::string("complete")}}},
       "reviewStatus 'complete' is reserved (use /guard/review-complete)"},
      {{{"reviewSource", {std::string("explicit_marker")}}}, "reviewSource 'explicit_marker' is reserved"},
      {{{"reviewStatus", {std::string("Complete")}}, {"reviewSource", {true}}}, ""},
      {{{"reviewStatus", {std::int64_t{1}}}}, ""},
  };
  auto p = pipeline();
  int n = 0;
  for (const auto& c : cases) {
    // Ids differ from case to case, because accepted events stay in the ledger and a repeated id
    // would be refused as a duplicate.
    auto e = make_event("evt_reserved_" + std::to_string(++n), DadidEventKind::kManual);
    for (const auto& [k, v] : c.meta) set_meta(e, k, v);
    const auto before_events = events();
    const auto before_audits = audits();
    auto r = p.ingest_event(e);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(events(), before_events + 1);
    } else {
      ASSERT_FALSE(r.has_value()) << c.refusal;
      EXPECT_EQ(r.error(), DaemonError::invalid_input(c.refusal));
      EXPECT_EQ(events(), before_events);
      EXPECT_EQ(audits(), before_audits);
      // The review-complete route may write both markers.
      auto allowed = p.ingest_event_with_options(e, true, false);
      // The first flag lets the reserved values through. The same event can be sent again because
      // the refusal stored nothing under its id.
      ASSERT_TRUE(allowed.has_value()) << allowed.error().display();
      EXPECT_EQ(events(), before_events + 1);
    }
  }
}

TEST_F(PipelineTest, AnUnmatchedEventStoresOneEventAndOnePolicyRow) {
  auto p = pipeline(one_rule("repo.only_commits", DadidEventKind::kGitCommit));
  auto e = make_event("evt_manual_1", DadidEventKind::kManual);
  auto r = p.ingest_event_with_options(e, false, true);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(count("SELECT no_sync FROM events WHERE id = 'evt_manual_1'"), 1);
  // One audit row in total also shows that no guidance_issued row was written.
  EXPECT_EQ(audits(), 1);
  EXPECT_EQ(texts("SELECT target_id FROM audit WHERE action = 'policy_applied'"),
            std::vector<std::string>{"evt_manual_1"});
  EXPECT_EQ(texts("SELECT actor FROM audit"), std::vector<std::string>{"system"});
  const auto id = texts("SELECT id FROM audit").at(0);
  EXPECT_EQ(id.size(), 4u + 32u);
  EXPECT_TRUE(id.starts_with("aud_"));
}

TEST_F(PipelineTest, ADuplicateEventIdIsRefusedWithoutASecondAuditRow) {
  auto p = pipeline();
  auto e = make_event("evt_dup", DadidEventKind::kGitCommit);
  ASSERT_TRUE(p.ingest_event(e).has_value());
  // The refusal names the id, and neither an event row nor a policy row remains from the second
  // try.
  auto again = p.ingest_event(e);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DaemonError::Kind::DuplicateConstraint);
  EXPECT_TRUE(again.error().payload().starts_with("event id evt_dup: ")) << again.error().payload();
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(audits(), 1);
}

TEST_F(PipelineTest, GuidanceIsStoredWithItsAuditRowAndADedupeCollisionIsSkipped) {
  auto p = pipeline(one_rule("process.fake", DadidEventKind::kManual));
  auto first = p.ingest_event(make_event("evt_a", DadidEventKind::kManual));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  const auto& g = first->front();
  EXPECT_TRUE(g.id.starts_with("g_"));
  EXPECT_EQ(g.id.size(), 2u + 32u);
  EXPECT_EQ(g.event_id, "evt_a");
  // The commit is empty and "(none)" stands for no paths; the trailing "a" is FakeRule's action,
  // added because the rule id starts with "process.".
  EXPECT_EQ(g.dedupe_key, "process.fake|app|main||(none)|a");
  EXPECT_TRUE(time::parse_rfc3339(g.created_at).has_value());
  EXPECT_EQ(texts("SELECT target_id FROM audit WHERE action = 'guidance_issued'"), std::vector<std::string>{g.id});
  EXPECT_EQ(texts("SELECT confidence FROM guidance"), std::vector<std::string>{"low"});

  // Same repository, branch and paths under a new id: the same key.
  auto second = p.ingest_event(make_event("evt_b", DadidEventKind::kManual));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance"), 1);
  EXPECT_EQ(audits("guidance_issued"), 1);
  // A skipped card does not undo its event: both events have a policy row, while just one card was
  // issued.
  EXPECT_EQ(audits("policy_applied"), 2);
}

TEST_F(PipelineTest, TheRepositoryInstanceIdAndCommitShapeTheRuleKey) {
  auto p = pipeline(one_rule("repo.fake", DadidEventKind::kGitCommit));
  auto e = make_event("evt_key", DadidEventKind::kGitCommit);
  e.commit = "abc123";
  // Both paths share the folder src/a, which becomes the last part of the key; "ri_1" takes the
  // place of "app".
  e.changed_paths = {"src/a/x.cpp", "src/a/y.cpp"};
  set_meta(e, "repo_instance_id", {std::string("ri_1")});
  auto r = p.ingest_event(e);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  // No action suffix: the rule is not a "process." rule.
  EXPECT_EQ(r->front().dedupe_key, "repo.fake|ri_1|main|abc123|src/a");
}

TEST_F(PipelineTest, DraftsAreStoredInOrderRulesThenReviewThenEvasion) {
  // Block mode is needed for the fourth card; the third comes from a merge with no review evidence
  // before it.
  set_mode("block");
  std::vector<std::unique_ptr<rules::Rule>> rs;
  rs.push_back(std::make_unique<testutil::FakeRule>("repo.first", DadidEventKind::kGitMerge));
  rs.push_back(std::make_unique<testutil::FakeRule>("repo.second", DadidEventKind::kGitMerge));
  auto p = pipeline(std::move(rs));
  auto r = p.ingest_event(make_event("evt_merge", DadidEventKind::kGitMerge));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const std::vector<std::string> want{"repo.first", "repo.second", "process.review_before_merge",
                                      "process.merge_guard_evaded"};
  EXPECT_EQ(rule_ids(*r), want);
  // Insertion order, read from rowid, must match the returned order, and the audit sequence must
  // name the same card ids in that order.
  EXPECT_EQ(texts("SELECT rule_id FROM guidance ORDER BY rowid"), want);
  std::vector<std::string> ids;
  for (const auto& g : *r) ids.push_back(g.id);
  EXPECT_EQ(texts("SELECT target_id FROM audit WHERE action = 'guidance_issued' ORDER BY sequence"), ids);
  const auto& evaded = r->back();
  // The event id is part of this key, so a second evading merge in the same repository gets its
  // own card, where a rule's card would be skipped if branch, commit and paths were also the same.
  EXPECT_EQ(evaded.dedupe_key, "process.merge_guard_evaded|app|evt_merge");
  EXPECT_EQ(evaded.candidate.category, "process_guard");
  EXPECT_EQ(evaded.candidate.confidence, protocol::Confidence::kHigh);
  EXPECT_TRUE(evaded.candidate.evidence.empty());
  EXPECT_EQ(evaded.candidate.reason,
            "The merge guard is in block mode, but Dadid saw no review-before-merge query or bypass for this merge "
            "\xe2\x80\x94 it appears to have evaded the guard entirely.");
}

TEST_F(PipelineTest, ReviewEvidenceBeforeAMerge) {
  auto p = pipeline();
  // Returns a marker on failure, so the caller's comparison fails without reading an absent value.
  // No mode is set in this test, so the guard reads advisory and adds no evasion card.
  auto merge_at = [&](std::string id, std::string when) {
    auto r = p.ingest_event(make_event(std::move(id), DadidEventKind::kGitMerge, std::move(when)));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? rule_ids(*r) : std::vector<std::string>{"<error>"};
  };
  const std::vector<std::string> review{"process.review_before_merge"};
  const std::vector<std::string> none;

  // The first merge ever: nothing prior, evidence missing.
  EXPECT_EQ(merge_at("m1", "2026-03-01T10:00:00.000Z"), review);

  // A reviewed commit since: cleared, whatever the letter case.
  auto reviewed = make_event("c1", DadidEventKind::kGitCommit, "2026-03-01T11:00:00.000Z");
  reviewed.summary = "Claude Review Complete, shipping";
  store_event(reviewed);
  EXPECT_EQ(merge_at("m2", "2026-03-01T12:00:00.000Z"), none);

  // A corrupt merge row after the review is a boundary.
  auto older_review = make_event("c2", DadidEventKind::kGitCommit, "2026-03-01T13:00:00.000Z");
  older_review.summary = "review approved";
  store_event(older_review);
  // Without this row m3 would look back to c2 at 13:00 and be cleared. The row counts as a merge
  // although its JSON cannot be read, so the search stops at 14:00 and finds no review.
  store_event(make_event("m_corrupt", DadidEventKind::kGitMerge, "2026-03-01T14:00:00.000Z"), "{not json");
  EXPECT_EQ(merge_at("m3", "2026-03-01T15:00:00.000Z"), review);
}

TEST_F(PipelineTest, MoreThan500PriorEventsCountAsMissingEvidence) {
  auto p = pipeline();
  auto reviewed = make_event("c_review", DadidEventKind::kGitCommit, "2026-03-01T00:00:00.000Z");
  reviewed.summary = "code review complete";
  // Writes n plain commits one second apart from 01:00:00, all in one transaction. With n = 499
  // the last is i = 498 at 01:08:18; the minutes stay in range for n up to 3600.
  auto fill = [&](int n) {
    auto r = pool().with_transaction([&](store::Connection& tx) -> Result<void> {
      for (int i = 0; i < n; ++i) {
        char when[40];
        std::snprintf(when, sizeof when, "2026-03-01T01:%02d:%02d.000Z", i / 60, i % 60);
        auto e = make_event("c_" + std::to_string(i), DadidEventKind::kGitCommit, when);
        DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), false));
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  };
  store_event(reviewed);
  // One review and 499 commits make exactly 500 prior rows, with the review the oldest.
  fill(499);
  auto within = p.ingest_event(make_event("m_within", DadidEventKind::kGitMerge, "2026-03-02T00:00:00.000Z"));
  ASSERT_TRUE(within.has_value());
  EXPECT_TRUE(within->empty()) << "the review is the 500th prior row";

  // A new scope (other repository) with one more plain commit.
  sql("UPDATE events SET repo = 'other' WHERE id LIKE 'c_%'");
  // The 500 moved rows plus this one make 501, so the review is one row past the limit. The merge
  // m_within keeps its repository and cannot act as a boundary here.
  auto extra = make_event("c_extra", DadidEventKind::kGitCommit, "2026-03-01T02:00:00.000Z");
  extra.repo = "other";
  store_event(extra);
  auto beyond_event = make_event("m_beyond", DadidEventKind::kGitMerge, "2026-03-02T00:00:00.000Z");
  beyond_event.repo = "other";
  auto beyond = p.ingest_event(beyond_event);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(rule_ids(*beyond), std::vector<std::string>{"process.review_before_merge"});
}

TEST_F(PipelineTest, BlockModeLooksForGuardActivityInTheLast600Seconds) {
  const store::MergeGuardStore guard(pool());
  // The guard rows are dated from the real clock, because the lookback runs from the current time
  // and not from the events' fixed occurred_at. At 700 seconds the stale row lies outside the 600.
  const std::string now = time::now_rfc3339_millis();
  const std::string stale = time::rfc3339_minus_secs(now, 700);
  // Workspace and repository match make_event by default, and the dedupe key is made from the id
  // so that rows with different ids do not collide.
  auto add_evaluation = [&](std::string id, std::string decision, std::string created_at, std::string repo = "app") {
    store::EvaluationRow row{id, "/home/dev/src/app", repo, "git_merge", std::nullopt, decision, "block", "basis",
                             created_at, "key_" + id};
    auto r = pool().with_transaction([&](store::Connection& tx) { return guard.insert_evaluation_tx(tx, row); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  };
  auto p = pipeline();
  int n = 0;
  // Each call ingests a new merge, since a repeated id would be refused. The evasion key carries
  // the event id, so an earlier card cannot hide a later one.
  auto evaded = [&]() {
    auto e = make_event("m_" + std::to_string(++n), DadidEventKind::kGitMerge);
    e.summary = "review complete";  // review evidence plays no part in the evasion check
    auto r = p.ingest_event(e);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    for (const auto& g : r.value_or(std::vector<protocol::Guidance>{})) {
      if (g.candidate.rule_id == "process.merge_guard_evaded") return true;
    }
    return false;
  };

  EXPECT_FALSE(evaded()) << "no mode row reads advisory";
  set_mode("block");
  EXPECT_TRUE(evaded()) << "block mode, nothing recent";
  // Three rows that each miss one condition: the decision is allow, the age is over 600 seconds,
  // or the repository is another one.
  add_evaluation("e_allow", "allow", now);
  add_evaluation("e_old", "block", stale);
  add_evaluation("e_other", "block", now, "other-repo");
  EXPECT_TRUE(evaded()) << "allow, stale or other-repository evaluations do not count";
  add_evaluation("e_block", "block", now);
  EXPECT_FALSE(evaded());

  // Clears the block row so that the bypass alone can account for the next false answer.
  sql("DELETE FROM merge_guard_evaluations");
  EXPECT_TRUE(evaded());
  store::BypassRow bypass{"b_1", "/home/dev/src/app", "app", "git_merge", 7, "hotfix", now};
  ASSERT_TRUE(
      pool().with_transaction([&](store::Connection& tx) { return guard.insert_bypass_tx(tx, bypass); }).has_value());
  EXPECT_FALSE(evaded());

  // With no guard activity left, the false answer below can come from the mode alone.
  sql("DELETE FROM merge_guard_bypasses");
  testutil::LogCapture log;
  set_mode("BLOCK");
  EXPECT_FALSE(evaded()) << "an unknown stored mode reads advisory";
  EXPECT_TRUE(log.contains("merge_guard.mode has an unknown value; defaulting to advisory (fail-safe)"));
  EXPECT_TRUE(log.contains("value=\"BLOCK\""));
}

TEST_F(PipelineTest, AProviderFailureLeavesTheEventStoredAndARetryIsADuplicate) {
  auto p = pipeline(one_rule("repo.fake", DadidEventKind::kGitCommit));
  // The event and its policy row are committed before the rules run, so the failed retrieval
  // cannot take them back.
  provider_->failing = true;
  auto e = make_event("evt_fail", DadidEventKind::kGitCommit);
  auto first = p.ingest_event(e);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), DaemonError::network("memory back end unreachable"));
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(audits("policy_applied"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance"), 0);

  provider_->failing = false;
  // The provider works again, but the stored id blocks the retry, so sending the same event once
  // more does not produce the missed card.
  auto retry = p.ingest_event(e);
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().kind(), DaemonError::Kind::DuplicateConstraint);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance"), 0);
}

TEST_F(PipelineTest, AFailingReplayWriterIsLoggedAndEvaluationGoesOn) {
  // A plain file stands where the writer needs a folder, so nothing can be created beneath it.
  dadid::testing::write_file(dir_ / "not-a-folder", "x");
  auto writer = std::make_shared<memory::ReplayFixtureWriter>(dir_ / "not-a-folder" / "fixtures");
  provider_->with_receipt = true;
  auto p = pipeline(one_rule("repo.fake", DadidEventKind::kGitCommit), writer);
  testutil::LogCapture log;
  auto r = p.ingest_event(make_event("evt_replay", DadidEventKind::kGitCommit));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rule_ids(*r), std::vector<std::string>{"repo.fake"});
  EXPECT_TRUE(log.contains("replay fixture write failed; continuing evaluation"));
  EXPECT_TRUE(log.contains("event_id=evt_replay"));
}

TEST_F(PipelineTest, AWorkingReplayWriterRecordsEachRetrieval) {
  auto writer = std::make_shared<memory::ReplayFixtureWriter>(dir_ / "fixtures");
  provider_->with_receipt = true;
  auto p = pipeline(one_rule("repo.fake", DadidEventKind::kGitCommit), writer);
  ASSERT_TRUE(p.ingest_event(make_event("evt_fixture", DadidEventKind::kGitCommit)).has_value());
  std::size_t files = 0;
  // One matching rule means one retrieval and so one file; is_regular_file adds 0 or 1 per entry.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "fixtures")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(PipelineTest, EightThreadsIngestingKeepTheChainIntact) {
  set_mode("block");
  std::vector<std::unique_ptr<rules::Rule>> rs;
  rs.push_back(std::make_unique<testutil::FakeRule>("process.commit_card", DadidEventKind::kGitCommit));
  auto p = pipeline(std::move(rs));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Of a thread's 12 events, i = 3, 7 and 11 are merges and the other 9 are commits.
        const bool merge = i % 4 == 3;
        auto e = make_event("evt_" + std::to_string(t) + "_" + std::to_string(i),
                            merge ? DadidEventKind::kGitMerge : DadidEventKind::kGitCommit);
        e.branch = "b" + std::to_string(t) + "_" + std::to_string(i);  // distinct keys: every card is stored
        if (!p.ingest_event(e)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto verdict = store::AuditStore(pool()).verify_chain();
  ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
  EXPECT_TRUE(verdict->intact);
  const std::int64_t guidance = count("SELECT COUNT(*) FROM guidance");
  // Commits give one card each: 96 * 3 / 4 = 72. Merges give two, review and evasion: 96 / 4 * 2 =
  // 48. Together that is 120.
  EXPECT_EQ(guidance, kThreads * kPerThread * 3 / 4 + kThreads * kPerThread / 4 * 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance g JOIN audit a ON a.target_id = g.id AND a.action = "
                  "'guidance_issued'"),
            guidance);
  // One policy row per event and one issue row per card: 96 + 120 = 216.
  EXPECT_EQ(verdict->records, static_cast<std::uint64_t>(kThreads * kPerThread + guidance));
}

TEST(PipelineHelpers, TxErrAndEmptyAudit) {
  // The prefix goes inside the payload, and the error stays a database error.
  EXPECT_EQ(Pipeline::tx_err(DaemonError::database("insert bypass: disk I/O error")),
            DaemonError::database("merge-guard tx: insert bypass: disk I/O error"));
  // Each call makes a new id, even for the same action; the hash fields come back blank.
  auto a = Pipeline::empty_audit(protocol::AuditAction::kMergeGuardBypassed, "mgb_1");
  auto b = Pipeline::empty_audit(protocol::AuditAction::kMergeGuardBypassed, std::nullopt);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.actor, "system");
  EXPECT_EQ(a.target_id, "mgb_1");
  EXPECT_FALSE(b.target_id.has_value());
  EXPECT_FALSE(a.workspace_id || a.detail || a.prev_record_hash);
  EXPECT_TRUE(a.evidence.empty());
  EXPECT_TRUE(a.record_hash.empty());
  EXPECT_TRUE(time::parse_rfc3339(a.occurred_at).has_value());
  EXPECT_TRUE(a.occurred_at.ends_with("Z"));
}

}  // namespace
}  // namespace dadid::daemon::pipeline
