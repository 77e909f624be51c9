/*
 * Checks the default rule set and one full ingest through it on a real ledger, then the locking of
 * rule evaluation with a fake rule and provider. The ingest test reads both the returned cards and
 * the stored rows. The locking test probes from inside a retrieval, through the provider's
 * callback, because the lock is held just while evaluate runs.
 */
#include "daemon/pipeline/default_pipeline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/memory/stub_provider.hpp"
#include "pipeline_fixture.hpp"

namespace dadid::daemon::pipeline {
namespace {

using protocol::DadidEventKind;

class DefaultPipelineTest : public store::testutil::LedgerTest {};

TEST_F(DefaultPipelineTest, RegistersTheEightBuiltInRulesInOrder) {
  auto registry = default_rule_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error().display();
  const std::vector<std::string_view> want{
      "hooks.sanitizer_review",         "plugins.version_cache", "sdk.python_parity",
      "tests.prior_failure_match",      "walkthrough.example_suggestion",
      "process.stage_gate",             "process.priority_conflict", "process.self_health_check"};
  EXPECT_EQ(registry->ids(), want);
}

TEST_F(DefaultPipelineTest, AManualStageEventGetsTheStageGateCardOnce) {
  auto p = build_default_pipeline_with_memory(pool(), std::make_shared<memory::StubMemoryProvider>(), nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // Events made here differ in id alone, so repository, branch and paths give the same dedupe key
  // twice.
  auto stage_event = [](std::string id) {
    auto e = testutil::make_event(std::move(id), DadidEventKind::kManual);
    testutil::set_meta(e, "stage", {std::string("plan")});
    testutil::set_meta(e, "spec_review_observed", {false});
    return e;
  };
  auto first = (*p)->ingest_event(stage_event("evt_stage_1"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  const auto& card = first->front().candidate;
  EXPECT_EQ(card.rule_id, "process.stage_gate");
  EXPECT_EQ(card.category, "process_gate");
  EXPECT_EQ(card.confidence, protocol::Confidence::kHigh);
  EXPECT_EQ(card.title, "Spec review gate unmet \xe2\x80\x94 plan started without a recorded review");
  // The slots are rule, repository, branch, empty commit, no path family, and the action that
  // "process." rules append.
  EXPECT_EQ(first->front().dedupe_key, "process.stage_gate|app|main||(none)|run_spec_review");

  // The second event is stored, hence two event rows, but its card collides with the first and is
  // skipped.
  auto second = (*p)->ingest_event(stage_event("evt_stage_2"));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance"), 1);
}

TEST(SuggestionService, EvaluationHoldsTheSharedLockAcrossRetrievalsAndSeesRulesAddedUnderTheWriteLock) {
  // The exclusive side is what a rule-pack pull takes to add rules.
  auto provider = std::make_shared<testutil::FakeProvider>();
  SuggestionService service(rules::RuleRegistry{}, provider, nullptr);
  // Starts true so that the final check fails if the probe never runs.
  bool writer_got_in_during_retrieval = true;
  provider->on_call = [&] {
    // The probe needs its own thread: try_lock on a shared_mutex that the calling thread already
    // holds is undefined behaviour. Joining it before the callback returns keeps the probe inside
    // the retrieval.
    std::thread writer([&] {
      writer_got_in_during_retrieval = service.registry()->lock.try_lock();
      if (writer_got_in_during_retrieval) service.registry()->lock.unlock();
    });
    writer.join();
  };
  {
    // The inner scope releases the exclusive lock before evaluate takes the shared one on this
    // same thread.
    std::unique_lock writer(service.registry()->lock);
    ASSERT_TRUE(service.registry()
                    ->registry.register_rule(std::make_unique<testutil::FakeRule>("repo.added", DadidEventKind::kManual))
                    .has_value());
  }
  auto drafts = service.evaluate(testutil::make_event("evt", DadidEventKind::kManual));
  ASSERT_TRUE(drafts.has_value());
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ(drafts->front().candidate.rule_id, "repo.added");
  EXPECT_EQ(provider->calls, 1);
  EXPECT_FALSE(writer_got_in_during_retrieval);
}

}  // namespace
}  // namespace dadid::daemon::pipeline
