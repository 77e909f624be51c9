/*
 * Covers workflow stage profiles from their source to their storage: an event with a stage word in
 * its metadata becomes a profile, the store keeps one row per developer and project, and a
 * migration moves older ledgers to that key. The first tests need no ledger, since the conversion
 * works on the event alone. The point that ties the rest together is that a profile's id is built
 * from developer and project but does not identify the pair, so uniqueness rests on the two
 * columns.
 */
#include <gtest/gtest.h>

#include "daemon/store/sqlite/migrations.hpp"
#include "daemon/store/stage_profile_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::WorkflowStage;
using protocol::WorkflowStageProfile;

// Derives the id from the pair in the same way as production code, so a test cannot store a
// profile whose id does not fit its developer and project.
WorkflowStageProfile profile(const std::string& dev, const std::string& project, WorkflowStage stage,
                             const std::string& at) {
  WorkflowStageProfile p;
  p.id = WorkflowStageProfile::profile_id(dev, project);
  p.developer_id = dev;
  p.project = project;
  p.stage = stage;
  p.last_activity_summary = "worked on " + project;
  p.updated_at = at;
  return p;
}

using StageProfiles = testutil::LedgerTest;

// The repo and summary set here are the fallbacks the conversion uses when the metadata has no
// project or activity_summary.
protocol::DadidEvent stage_event(std::map<std::string, protocol::MetadataValue> metadata) {
  protocol::DadidEvent e;
  e.id = "evt_1";
  e.kind = protocol::DadidEventKind::kManual;
  e.repo = "acme";
  e.summary = "drafted the plan";
  e.metadata = std::move(metadata);
  return e;
}

protocol::MetadataValue text(std::string s) { return {std::move(s)}; }

// Covers no metadata, a word in the wrong case, a number in place of text and a word that is not a
// stage; in none of these is a stage guessed.
TEST(StageEvent, OnlyAnExactStageWordMakesAProfile) {
  for (const auto& m : std::vector<std::map<std::string, protocol::MetadataValue>>{
           {}, {{"stage", text("Plan")}}, {{"stage", {std::int64_t{1}}}}, {{"stage", text("review")}}}) {
    EXPECT_FALSE(profile_from_stage_event(stage_event(m), "t").has_value());
  }
}

TEST(StageEvent, DefaultsComeFromTheEvent) {
  auto p = profile_from_stage_event(stage_event({{"stage", text("plan")}}), "2026-03-01T10:00:00.000Z");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, "profile_local_acme");
  EXPECT_EQ(p->developer_id, "local");
  EXPECT_EQ(p->project, "acme");
  EXPECT_EQ(p->stage, WorkflowStage::kPlan);
  EXPECT_EQ(p->last_activity_summary, "drafted the plan");
  EXPECT_EQ(p->visibility, protocol::ProfileVisibility::kLocal);
  EXPECT_EQ(p->spec_review_gate, protocol::GateStatus::kUnknown);
  EXPECT_EQ(p->plan_review_gate, protocol::GateStatus::kUnknown);
  EXPECT_EQ(p->updated_at, "2026-03-01T10:00:00.000Z");
}

TEST(StageEvent, MetadataOverridesOnlyWithTheExpectedKind) {
  auto p = profile_from_stage_event(stage_event({{"stage", text("execute")},
                                                 {"developer_id", text("dev")},
                                                 {"project", text("lib")},
                                                 {"activity_summary", text("shipping")},
                                                 {"visibility", text("team")},
                                                 {"spec_review_observed", {true}},
                                                 {"plan_review_observed", {false}}}),
                                    "t");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id, "profile_dev_lib");
  EXPECT_EQ(p->last_activity_summary, "shipping");
  EXPECT_EQ(p->visibility, protocol::ProfileVisibility::kTeam);
  EXPECT_EQ(p->spec_review_gate, protocol::GateStatus::kMet);
  // An observed value of false gives unmet, which is not the same as unknown, the result when
  // nothing was observed.
  EXPECT_EQ(p->plan_review_gate, protocol::GateStatus::kUnmet);

  // Here the values have the wrong type or case: a number as developer, TEAM in capitals, and the
  // text "true" in place of a boolean. Each is ignored and its default stands, while the profile
  // is still made.
  auto q = profile_from_stage_event(stage_event({{"stage", text("execute")},
                                                 {"developer_id", {std::int64_t{7}}},
                                                 {"visibility", text("TEAM")},
                                                 {"spec_review_observed", text("true")}}),
                                    "t");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->developer_id, "local");
  EXPECT_EQ(q->visibility, protocol::ProfileVisibility::kLocal);
  EXPECT_EQ(q->spec_review_gate, protocol::GateStatus::kUnknown);
}

TEST(StageEvent, SummaryIsCutToTwoHundredCharactersNeverSplittingOne) {
  // 199 letters and one two-byte character make 200 characters but 201 bytes. A cut at 200 bytes
  // would leave half of that character, so the limit has to count characters; the 50 after it are
  // all dropped.
  std::string summary;
  for (int i = 0; i < 199; ++i) summary += "a";
  summary += "\u00e9";  // two bytes, the 200th character
  for (int i = 0; i < 50; ++i) summary += "\u20ac";
  auto p = profile_from_stage_event(stage_event({{"stage", text("plan")}, {"activity_summary", text(summary)}}), "t");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->last_activity_summary, std::string(199, 'a') + "\u00e9");
  auto short_one = profile_from_stage_event(stage_event({{"stage", text("plan")}, {"activity_summary", text("\u20ac")}}), "t");
  EXPECT_EQ(short_one->last_activity_summary, "\u20ac");
}

TEST_F(StageProfiles, SamePairKeepsOneRowWithTheLaterStage) {
  WorkflowStageProfileStore store(pool());
  ASSERT_TRUE(store.upsert(profile("dev", "app", WorkflowStage::kBrainstorm, "2026-03-01T10:00:00.000Z")));
  // Same developer and project as the first upsert, so this replaces that row; the lib profile
  // differs in project and gets its own.
  auto later = profile("dev", "app", WorkflowStage::kExecute, "2026-03-02T10:00:00.000Z");
  later.visibility = protocol::ProfileVisibility::kTeam;
  ASSERT_TRUE(store.upsert(later));
  ASSERT_TRUE(store.upsert(profile("dev", "lib", WorkflowStage::kPlan, "2026-03-01T12:00:00.000Z")));

  auto all = store.list_all();
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  // The list runs from the latest updated_at to the earliest, and the whole decoded profile must
  // equal the later one.
  EXPECT_EQ((*all)[0], later);
  EXPECT_EQ((*all)[1].project, "lib");
  // The columns are checked apart from the JSON, because an upsert has to renew both.
  EXPECT_EQ(texts("SELECT stage || '|' || visibility FROM workflow_stage_profiles WHERE project = 'app'"),
            std::vector<std::string>{"execute|team"});
}

TEST_F(StageProfiles, PairsWhoseIdsCoincideAreBothKept) {
  WorkflowStageProfileStore store(pool());
  auto one = profile("a_b", "c", WorkflowStage::kPlan, "2026-03-01T10:00:00.000Z");
  auto two = profile("a", "b_c", WorkflowStage::kExecute, "2026-03-01T11:00:00.000Z");
  // Both ids come out as profile_a_b_c, since the parts are joined with underscores and a_b with c
  // reads the same as a with b_c.
  ASSERT_EQ(one.id, two.id);
  ASSERT_TRUE(store.upsert(one));
  auto second = store.upsert(two);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // Shares its id with both rows but its pair with two only. An upsert matched by id could
  // overwrite one; here two must be replaced and one left as it was.
  auto again = profile("a", "b_c", WorkflowStage::kBrainstorm, "2026-03-01T12:00:00.000Z");
  ASSERT_TRUE(store.upsert(again));

  auto all = store.list_all();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], again);
  EXPECT_EQ((*all)[1], one);
}

TEST_F(StageProfiles, UndecodableRowFailsTheList) {
  WorkflowStageProfileStore store(pool());
  ASSERT_TRUE(store.upsert(profile("dev", "app", WorkflowStage::kPlan, "t")));
  // Valid JSON but not an object, so the failure comes from decoding the profile, and it fails the
  // list instead of dropping the row.
  sql("UPDATE workflow_stage_profiles SET raw_json = '[]'");
  auto all = store.list_all();
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().payload().starts_with("deserialize stage profile: ")) << all.error().payload();
}

TEST(StageProfileMigration, RekeyingKeepsEveryStoredProfile) {
  dadid::testing::TempDir dir;
  const auto path = dir / "ledger.sqlite";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn.has_value());
    // Stops at step 54, while the table still has its earlier key, so that the two rows below are
    // stored in the old layout. The block then ends and lets go of the connection before the
    // ledger is opened again.
    ASSERT_TRUE(run_migrations_through(**conn, 54).has_value());
    testutil::exec(**conn,
                   "INSERT INTO workflow_stage_profiles (id, developer_id, project, stage, visibility, updated_at, "
                   "raw_json) VALUES ('profile_d_p', 'd', 'p', 'plan', 'team', 't1', '{}'), "
                   "('profile_e_q', 'e', 'q', 'execute', 'local', 't2', '{}')");
  }
  // Opening the ledger applies the remaining migrations, which is the step under test.
  auto pool = open_ledger(path);
  ASSERT_TRUE(pool.has_value()) << pool.error().display();
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  // Joins all six columns without separators, so profile_d_p, d, p, plan, team and t1 become one
  // string and a value lost or swapped during the move shows up.
  EXPECT_EQ(testutil::query_texts(**conn, "SELECT id || developer_id || project || stage || visibility || updated_at "
                                          "FROM workflow_stage_profiles ORDER BY id"),
            (std::vector<std::string>{"profile_d_pdpplanteamt1", "profile_e_qeqexecutelocalt2"}));
  // The pair is still unique; the id no longer is.
  testutil::exec(**conn,
                 "INSERT INTO workflow_stage_profiles (id, developer_id, project, stage, updated_at, raw_json) "
                 "VALUES ('profile_d_p', 'x', 'y', 'plan', 't', '{}')");
  // The id is new and only the pair d and p repeats, so the refusal can come from nothing but the
  // key on the two columns.
  auto dup = (*conn)->exec_script(
      "INSERT INTO workflow_stage_profiles (id, developer_id, project, stage, updated_at, raw_json) "
      "VALUES ('other', 'd', 'p', 'plan', 't', '{}')",
      "dup");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().payload(),
            "dup: UNIQUE constraint failed: workflow_stage_profiles.developer_id, workflow_stage_profiles.project");
}

}  // namespace
}  // namespace dadid::daemon::store
