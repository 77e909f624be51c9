/*
 * Exercises the merge guard's storage on a real ledger: the stored mode, mode changes,
 * evaluations, bypasses, heartbeats and the JSON written for them. Mode changes, evaluations and
 * bypasses are written by `_tx` methods inside a transaction opened by `in_tx`; results are then
 * read back through a store or by the fixture's raw SQL. Each test gets its own fixture and so its
 * own ledger file, which means rows do not carry over from one test to the next. The dedupe key
 * counter is static and keeps running across tests.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "daemon/store/merge_guard_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

namespace pj = dadid::json;

class MergeGuard : public testutil::LedgerTest {
 protected:
  // Builds a new store on each call over the same pool, so a value read after a write has to come
  // from the ledger and not from state kept in a store object.
  MergeGuardStore store() const { return MergeGuardStore(pool()); }

  // The default root and repo are the checkout that the recent-activity test asks about, so a case
  // only names the part in which it differs. The mode field is "block" whatever the decision is.
  static EvaluationRow evaluation(std::string id, std::string decision, std::string created_at,
                                  std::string root = "/w/a", std::string repo = "org/a") {
    // The initialiser is positional and must follow the field order of EvaluationRow. `created_at`
    // is copied, not moved, because the dedupe key after it reads the same string; braces evaluate
    // left to right, so a move here would spoil the key.
    return EvaluationRow{std::move(id), std::move(root), std::move(repo), "git_merge", std::nullopt, std::move(decision),
                         "block", "No code-review evidence bound to this merge since the previous merge.",
                         created_at, "key-" + created_at + "-" + std::to_string(++keys_)};
  }
  static BypassRow bypass(std::string id, std::string created_at, std::string root = "/w/a",
                          std::string repo = "org/a") {
    // PR number 42 and the reason "hotfix" are fixed; the JSON test relies on both, the first
    // appearing in the output and the second being left out.
    return BypassRow{std::move(id), std::move(root), std::move(repo), "gh_pr_merge", 42, "hotfix", std::move(created_at)};
  }

  // Runs `f(Connection&)` in one BEGIN IMMEDIATE transaction.
  template <class F>
  auto in_tx(F&& f) {
    // Passes on whatever `f` returns. A failed Result from `f` undoes its writes, which the mode
    // change test below checks.
    return pool().with_transaction(std::forward<F>(f));
  }

  // Makes every built key distinct, even for two rows with the same `created_at`, so rows are not
  // dropped as duplicates by accident. A copied row keeps its key, which is how a repeat is made
  // on purpose.
  static inline int keys_ = 0;
};

// With no row stored the mode reads as advisory, and reading it is not an error. Seeding writes
// only if the key is absent and returns whether it wrote.
TEST_F(MergeGuard, SeedKeepsAnEarlierModeAndReadsAdvisoryWhenNothingIsStored) {
  auto fresh = store().get_mode();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(*fresh, MergeGuardMode::Advisory);

  auto seeded = store().seed_mode_if_absent(MergeGuardMode::Block, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(seeded.has_value());
  EXPECT_TRUE(*seeded);
  // Both the mode and the time differ from the first seed, so an overwrite of either one would
  // show in the checks below.
  auto again = store().seed_mode_if_absent(MergeGuardMode::Off, "2026-01-02T00:00:00.000Z");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(store().get_mode().value(), MergeGuardMode::Block);
  // Read by raw SQL because `get_mode` does not show `updated_at`; the time must still be that of
  // the first seed.
  EXPECT_EQ(texts("SELECT value || '@' || updated_at FROM app_settings WHERE key = 'merge_guard.mode'"),
            std::vector<std::string>{"block@2026-01-01T00:00:00.000Z"});
}

TEST_F(MergeGuard, UnknownStoredModeReadsAdvisoryWithAWarning) {
  // Holds up to eight messages in memory, more than the single one expected, so an extra warning
  // would be counted and not pushed out.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // The default logger is shared by the whole process, so the sink is attached only around the
  // insert and the read.
  spdlog::default_logger()->sinks().push_back(sink);
  // Differs from the valid token "block" in case only, which shows that stored text is not folded
  // before it is matched.
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('merge_guard.mode', 'BLOCK', 'now')");
  auto mode = store().get_mode();
  // Comes before the assertions because a failed ASSERT returns from the test and would leave the
  // sink attached for later tests. It removes the last sink, so nothing else may be added in
  // between.
  spdlog::default_logger()->sinks().pop_back();
  ASSERT_TRUE(mode.has_value()) << mode.error().display();
  EXPECT_EQ(*mode, MergeGuardMode::Advisory);
  auto lines = sink->last_formatted();
  // Must be an ASSERT, since the next checks index `lines[0]`.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("merge_guard.mode has an unknown value; defaulting to advisory (fail-safe)"),
            std::string::npos);
  EXPECT_NE(lines[0].find("value=\"BLOCK\""), std::string::npos) << lines[0];

  // Exact, case-sensitive, untrimmed.
  const std::pair<const char*, MergeGuardMode> cases[] = {
      {"off", MergeGuardMode::Off},           {"advisory", MergeGuardMode::Advisory},
      {"block", MergeGuardMode::Block},       {" block", MergeGuardMode::Advisory},
      {"", MergeGuardMode::Advisory},         {"Off", MergeGuardMode::Advisory},
  };
  // The parser returns a mode for any text and has no error path: a leading space, an empty string
  // or a capital letter all end in advisory.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_mode_fail_safe(text), want) << '"' << text << '"';
}

TEST_F(MergeGuard, ModeChangeCommitsWithItsRowOrNotAtAll) {
  // Reads the old mode, records the change and sets the new mode on one connection, so the
  // recorded old mode is the one being replaced.
  auto changed = in_tx([&](Connection& tx) -> Result<MergeGuardMode> {
    auto old = store().get_mode_tx(tx);
    if (!old) return old;
    ModeChangeRow row{"mgc_1", std::string(protocol::merge_guard_mode_token(*old)), "block", "user:control",
                      "2026-01-01T00:00:00.000Z"};
    // The error is wrapped again with `fail` because this step gives a Result<void> while the
    // lambda returns a Result<MergeGuardMode>.
    if (auto r = store().insert_mode_change_tx(tx, row); !r) return fail(r.error());
    if (auto r = store().set_mode_tx(tx, MergeGuardMode::Block, row.created_at); !r) return fail(r.error());
    return old;
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(*changed, MergeGuardMode::Advisory);
  EXPECT_EQ(store().get_mode().value(), MergeGuardMode::Block);

  // A failing step (the same change id again) leaves mode and rows as they were.
  auto refused = in_tx([&](Connection& tx) -> Result<void> {
    // The mode is written first and the clashing row second, so the mode can only stay at block if
    // the earlier write is rolled back.
    if (auto r = store().set_mode_tx(tx, MergeGuardMode::Off, "2026-01-02T00:00:00.000Z"); !r) return r;
    return store().insert_mode_change_tx(tx, {"mgc_1", "block", "off", "user:control", "2026-01-02T00:00:00.000Z"});
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::Database);
  // The store puts its own description in front of the database's message; only the start is
  // compared, so the text after it may vary.
  EXPECT_TRUE(refused.error().payload().starts_with("insert merge_guard mode change: UNIQUE constraint failed"))
      << refused.error().payload();
  EXPECT_EQ(store().get_mode().value(), MergeGuardMode::Block);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merge_guard_mode_changes"), 1);
}

// The insert returns the number of rows written: 1 for a new dedupe key, 0 for a known one. A
// repeat is a success that leaves the first row in place, not an error.
TEST_F(MergeGuard, RepeatedDedupeKeyLeavesOneEvaluation) {
  auto first = evaluation("mge_1", "warn", "2026-01-01T00:00:00.000Z");
  // Copies the dedupe key along with the rest. The id and time are then changed, so the key is the
  // only thing left to clash on.
  auto second = first;
  second.evaluation_id = "mge_2";
  second.created_at = "2026-01-01T00:00:01.000Z";
  auto a = in_tx([&](Connection& tx) { return store().insert_evaluation_tx(tx, first); });
  auto b = in_tx([&](Connection& tx) { return store().insert_evaluation_tx(tx, second); });
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 0);
  EXPECT_EQ(texts("SELECT evaluation_id FROM merge_guard_evaluations"), std::vector<std::string>{"mge_1"});
}

TEST_F(MergeGuard, RecentGuardActivityCountsBlocksAndBypassesOfTheSameCheckoutSinceTheTime) {
  const std::string since = "2026-01-01T12:00:00.000Z";
  struct Case {
    const char* name;
    std::optional<EvaluationRow> evaluation;
    std::optional<BypassRow> bypass;
    bool want;
  };
  // The bound is inclusive: a block at exactly 12:00:00.000 counts, one at 11:59:59.999 does not.
  // Each evaluation here carries mode "block", so the allow and warn cases also show that the
  // decision matters and not the mode.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"allow", evaluation("e", "allow", since), std::nullopt, false},
      {"warn", evaluation("e", "warn", since), std::nullopt, false},
      {"block at the time", evaluation("e", "block", since), std::nullopt, true},
      {"block before", evaluation("e", "block", "2026-01-01T11:59:59.999Z"), std::nullopt, false},
      {"block of another root", evaluation("e", "block", since, "/w/b"), std::nullopt, false},
      {"block of another repo", evaluation("e", "block", since, "/w/a", "org/b"), std::nullopt, false},
      {"bypass", std::nullopt, bypass("b", "2026-01-02T00:00:00.000Z"), true},
      {"bypass before", std::nullopt, bypass("b", "2026-01-01T00:00:00.000Z"), false},
      {"bypass of another repo", std::nullopt, bypass("b", since, "/w/a", "org/b"), false},
  };
  for (const auto& c : cases) {
    // Empties both tables so that a case sees only its own rows and the ids "e" and "b" can be
    // used again.
    sql("DELETE FROM merge_guard_evaluations; DELETE FROM merge_guard_bypasses;");
    auto put = in_tx([&](Connection& tx) -> Result<void> {
      if (c.evaluation) {
        if (auto r = store().insert_evaluation_tx(tx, *c.evaluation); !r) return fail(r.error());
      }
      if (c.bypass) return store().insert_bypass_tx(tx, *c.bypass);
      return {};
    });
    ASSERT_TRUE(put.has_value()) << c.name << ": " << put.error().display();
    auto got = store().has_recent_guard_activity("/w/a", "org/a", since);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(MergeGuard, ActivityListsNewestFirstWithIdsBreakingTies) {
  const std::string t1 = "2026-01-01T00:00:00.000Z";
  const std::string t2 = "2026-01-02T00:00:00.000Z";
  auto put = in_tx([&](Connection& tx) -> Result<void> {
    // The row mge_z has the highest id but the older time, so it would come first if ids were
    // compared before times.
    for (const auto& e : {evaluation("mge_a", "allow", t2), evaluation("mge_b", "allow", t2),
                          evaluation("mge_z", "block", t1)}) {
      if (auto r = store().insert_evaluation_tx(tx, e); !r) return fail(r.error());
    }
    for (const auto& b : {bypass("mgb_a", t2), bypass("mgb_b", t2), bypass("mgb_c", t1)}) {
      if (auto r = store().insert_bypass_tx(tx, b); !r) return r;
    }
    for (const char* id : {"mgc_a", "mgc_b"}) {
      if (auto r = store().insert_mode_change_tx(tx, {id, "advisory", "block", "user:control", t1}); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(put.has_value()) << put.error().display();

  // The limit applies to each list separately: three rows went into the first two tables and two
  // into the third, and each list comes back with two.
  auto activity = store().recent_activity(2);
  ASSERT_TRUE(activity.has_value()) << activity.error().display();
  auto ids = [](const auto& list, auto member) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.*member);
    return out;
  };
  EXPECT_EQ(ids(activity->evaluations, &EvaluationRow::evaluation_id), (std::vector<std::string>{"mge_b", "mge_a"}));
  EXPECT_EQ(ids(activity->bypasses, &BypassRow::bypass_id), (std::vector<std::string>{"mgb_b", "mgb_a"}));
  EXPECT_EQ(ids(activity->mode_changes, &ModeChangeRow::change_id), (std::vector<std::string>{"mgc_b", "mgc_a"}));
  EXPECT_EQ(activity->bypasses[0], bypass("mgb_b", t2));

  // Heartbeats: the latest check-in replaces the time; ties by host, then
  // session, descending.
  for (const auto& [host, session, seen] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"claude_code", "s1", t1}, {"claude_code", "s2", t2}, {"codex", "s1", t2}, {"claude_code", "s1", t2}}) {
    // Four check-ins leave three rows, because the last one repeats claude_code/s1 and moves its
    // time from t1 to t2. All three then tie on time, so the order rests on host and session
    // alone.
    auto r = store().record_heartbeat(host, session, seen);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  auto beats = store().recent_heartbeats(10);
  ASSERT_TRUE(beats.has_value()) << beats.error().display();
  EXPECT_EQ(*beats, (std::vector<HeartbeatRow>{
                        {"codex", "s1", t2}, {"claude_code", "s2", t2}, {"claude_code", "s1", t2}}));
}

TEST_F(MergeGuard, RowJsonLeavesOutReasonAndDedupeKeyAndWritesAbsentPrAsNull) {
  auto e = evaluation("mge_1", "warn", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(to_json(e),
            R"({"evaluationId":"mge_1","workspaceRoot":"/w/a","repo":"org/a","commandKind":"git_merge",)"
            R"("prNumber":null,"decision":"warn","mode":"block","evidenceBasis":"No code-review evidence bound to )"
            R"(this merge since the previous merge.","createdAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(to_json(bypass("mgb_1", "2026-01-01T00:00:00.000Z")),
            R"({"bypassId":"mgb_1","workspaceRoot":"/w/a","repo":"org/a","commandKind":"gh_pr_merge",)"
            R"("prNumber":42,"createdAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(to_json(ModeChangeRow{"mgc_1", "advisory", "block", "user:control", "t"}),
            R"({"changeId":"mgc_1","oldMode":"advisory","newMode":"block","actor":"user:control","createdAt":"t"})");
  // The quote inside the session id has to come out escaped; in the raw string the backslash is
  // part of the expected output.
  EXPECT_EQ(to_json(HeartbeatRow{"codex", "s\"1", "t"}), R"({"host":"codex","sessionId":"s\"1","lastSeen":"t"})");

  // Escapes, non-ASCII and invalid UTF-8 in texts, and a negative number.
  auto odd = bypass("b\\1", "t\x01\x7f");
  // This is -(2^53 + 1), which a double cannot hold; passing through one would change the last
  // digit.
  odd.pr_number = -9007199254740993;
  // Mixes valid two-byte UTF-8, a lone 0xff byte, control characters and U+2028. Only the 0xff
  // byte is replaced, by U+FFFD; the valid characters are written as they are, without escapes.
  odd.repo = "caf\xc3\xa9/\xff\t\n\u2028";
  EXPECT_EQ(to_json(odd), "{\"bypassId\":\"b\\\\1\",\"workspaceRoot\":\"/w/a\",\"repo\":\"caf\xc3\xa9/\xef\xbf\xbd"
                          "\\t\\n\u2028\",\"commandKind\":\"gh_pr_merge\",\"prNumber\":-9007199254740993,"
                          "\"createdAt\":\"t\\u0001\x7f\"}");
}

TEST_F(MergeGuard, CommandKindIsReadOnlyFromItsTwoSpellings) {
  EXPECT_EQ(pj::read_text<MergeCommandKind>(R"("gh_pr_merge")").value(), MergeCommandKind::kGhPrMerge);
  EXPECT_EQ(pj::read_text<MergeCommandKind>(R"("git_merge")").value(), MergeCommandKind::kGitMerge);
  EXPECT_EQ(pj::write(MergeCommandKind::kGitMerge), R"("git_merge")");

  // Dashes are not accepted in place of underscores, and the error names both accepted spellings.
  auto dashed = pj::read_text<MergeCommandKind>(R"("gh-pr-merge")");
  ASSERT_FALSE(dashed.has_value());
  EXPECT_EQ(dashed.error().message, "unknown variant `gh-pr-merge`, expected one of `gh_pr_merge`, `git_merge`");
  // Valid JSON of the wrong type gives a different error from an unknown string.
  auto number = pj::read_text<MergeCommandKind>("3");
  ASSERT_FALSE(number.has_value());
  EXPECT_NE(number.error().message.find("expected variant identifier"), std::string::npos)
      << number.error().message;
}

}  // namespace
}  // namespace dadid::daemon::store
