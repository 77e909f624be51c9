// The three whisper tools through the built `daziv-ivozer mcp`, on a ledger
// seeded beside it: observation (prior solutions and drift), feedback on the
// threshold with its audit row, expansion, and four processes racing on one
// threshold.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/threshold_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "mcp_process.hpp"

namespace dadid::daemon::mcp {
namespace {

using nlohmann::json;

// Builds one request as a single line. dump() without an indent emits no raw line breaks and
// escapes those inside strings, so the final newline is the only one and several requests can be
// joined into one input. Dropping it would run two requests together.
std::string whisper_call(int id, const std::string& tool, const json& arguments) {
  return json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() +
         "\n";
}

// One reply per line, in order.
std::vector<json> replies(const testing::RunResult& run) {
  // Walks the output newline by newline. A tail without a closing newline is left out rather than
  // parsed, so a reply cut off midway shows up as a missing entry. A complete line that is not
  // JSON makes json::parse throw, which gtest reports as a failure.
  std::vector<json> out;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t nl = run.out.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(json::parse(run.out.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The text of a successful reply's one content item, or "code: message".
std::string outcome(const json& reply) {
  // Folding success and failure into one string lets a test compare a whole run against a list of
  // strings. An error with code -32602 and message "m" becomes "-32602: m". A reply without an
  // error must carry result.content with at least one item.
  if (reply.contains("error")) {
    return fmt::format("{}: {}", reply["error"]["code"].get<int>(), reply["error"]["message"].get<std::string>());
  }
  return reply["result"]["content"][0]["text"].get<std::string>();
}

// Tests act from two sides: tool calls go through a separate mcp process started by home_, while
// seeding and checking go through pool_, opened in the test process on the same ledger. home_ is
// declared first because the ledger path comes from it, and so it is also destroyed after the
// pool.
class WhisperTools : public ::testing::Test {
 protected:
  // Selects the sqlite memory backend, matching the provider that remember() writes with.
  WhisperTools() : home_("memory_backend = \"sqlite\"\n") {}

  // Opening happens here and not in the constructor because ASSERT_ macros need a void function to
  // return from. A fatal failure here also keeps gtest from running the test body, so no test
  // dereferences an empty pool_.
  void SetUp() override {
    auto pool = store::open_ledger(home_.home().ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }

  // Every outcome of one mcp run over `calls` (tool, arguments).
  std::vector<std::string> run(const std::vector<std::pair<std::string, json>>& calls) {
    std::string input;
    // Ids run from 1 in call order, but replies are matched to calls by position and the returned
    // ids are not compared.
    for (std::size_t i = 0; i < calls.size(); ++i) input += whisper_call(static_cast<int>(i + 1), calls[i].first, calls[i].second);
    const auto result = home_.run(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> out;
    for (const auto& reply : replies(result)) out.push_back(outcome(reply));
    // EXPECT and not ASSERT, since this function returns a value. A short result still reaches the
    // caller, so tests check the size before they index into it.
    EXPECT_EQ(out.size(), calls.size()) << result.out << result.err;
    return out;
  }
  // Starts a fresh process for one call, so any state seen by a later call has to come from the
  // ledger. With no reply it gives an empty string, which fails the caller's comparison instead of
  // reading past the end.
  std::string run_one(const std::string& tool, const json& arguments) {
    const auto out = run({{tool, arguments}});
    return out.empty() ? std::string() : out[0];
  }

  // Seeds a memory straight through the provider, without a tool call. Leaving out provenance
  // stores an atom that has none, which the expansion test relies on. The ASSERT leaves only this
  // helper, so the calling test goes on after a failed ingest.
  void remember(const std::string& id, const std::string& content,
                std::optional<protocol::MemoryProvenance> provenance = std::nullopt) {
    protocol::MemoryAtom a;
    a.id = id;
    a.content = content;
    a.created_at = "2026-03-01T10:00:00.000Z";
    a.provenance = std::move(provenance);
    auto r = memory::SqliteMemoryProvider(*pool_).ingest(a);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void sql(const std::string& text) { store::testutil::exec(*pool_, text); }
  std::int64_t count(const std::string& text) { return store::testutil::query_int(*pool_, text); }
  std::vector<std::string> texts(const std::string& text) { return store::testutil::query_texts(*pool_, text); }
  // "{user}|{class}|{threshold}", the number in its shortest exact form.
  std::vector<std::string> thresholds() {
    // SQL supplies just the keys and ThresholdStore supplies the numbers. Turning the value into
    // text inside SQLite would round it to about 15 digits, so 0.7000000000000001 would read as
    // 0.7. json's dump keeps the digits needed to restore the same double.
    std::vector<std::string> out;
    for (const auto& key : texts("SELECT user_id || '|' || signal_class FROM whisper_thresholds "
                                 "ORDER BY user_id, signal_class")) {
      // The first bar separates user from class, so user ids in these tests must not contain one.
      const auto bar = key.find('|');
      const std::string token = key.substr(bar + 1);
      const auto cls = token == "prior_solution"   ? protocol::SignalClass::kPriorSolution
                       : token == "convention_drift" ? protocol::SignalClass::kConventionDrift
                                                     : protocol::SignalClass::kConventionGuidance;
      auto value = store::ThresholdStore(*pool_).get(key.substr(0, bar), cls);
      EXPECT_TRUE(value.has_value());
      // A failed read puts "?" in place of the number, so the comparison fails too and names the
      // key concerned.
      out.push_back(key + "|" + (value ? json(*value).dump() : "?"));
    }
    return out;
  }

  testfix::McpHome home_;
  std::optional<store::LedgerPool> pool_;
};

json feedback(const std::string& candidate, const std::string& signal_class, const std::string& action,
              const std::optional<json>& user = {}) {
  // user is a json value and not a string so that a test can send a wrong type, such as 7. Without
  // it the userId key is absent altogether, which is different from sending null.
  json args = {{"candidateId", candidate}, {"signalClass", signal_class}, {"action", action}};
  if (user) args["userId"] = *user;
  return args;
}

std::string feedback_answer(const std::string& candidate, const std::string& signal_class,
                            const std::string& threshold) {
  // The threshold is passed as text and pasted in unquoted, so the answer is compared digit by
  // digit and not within a tolerance. Doubled braces are fmt's escape for literal ones.
  return fmt::format(R"({{"candidateId":"{}","signalClass":"{}","threshold":{}}})", candidate, signal_class,
                     threshold);
}

TEST_F(WhisperTools, FeedbackStepsTheThresholdPerUserAndClassWithinItsBounds) {
  std::vector<std::pair<std::string, json>> calls;
  // Ten steps are more than the range allows: from 0.6 in steps of 0.05, the sixth accept reaches
  // 0.3 and the last four must stay there. The dismissals below mirror this up to 0.9, under
  // another user and class so that the two series cannot touch each other.
  for (int i = 0; i < 10; ++i) calls.emplace_back("whisper_feedback", feedback("w-1", "prior_solution", "accept"));
  for (int i = 0; i < 10; ++i) {
    calls.emplace_back("whisper_feedback", feedback("w-2", "convention_guidance", "dismiss", json("ana")));
  }
  calls.emplace_back("whisper_feedback", feedback("w-3", "convention_drift", "correct", json(7)));
  const auto out = run(calls);
  ASSERT_EQ(out.size(), 21u);
  // The uneven digits come from repeated double arithmetic, each step starting from the stored
  // result of the one before. Rounding the stored value or changing how the step is computed would
  // alter these strings.
  const std::vector<std::string> accepts = {"0.5499999999999999", "0.49999999999999994", "0.44999999999999996",
                                            "0.39999999999999997", "0.35", "0.3", "0.3", "0.3", "0.3", "0.3"};
  const std::vector<std::string> dismisses = {"0.65", "0.7000000000000001", "0.7500000000000001",
                                              "0.8000000000000002", "0.8500000000000002", "0.9", "0.9", "0.9",
                                              "0.9", "0.9"};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i], feedback_answer("w-1", "prior_solution", accepts[i])) << i;
    EXPECT_EQ(out[10 + i], feedback_answer("w-2", "convention_guidance", dismisses[i])) << i;
  }
  // A first correct keeps the default and writes it; a userId that is no
  // string is the local user.
  EXPECT_EQ(out[20], feedback_answer("w-3", "convention_drift", "0.6"));
  // Rows come back ordered by user and then class, so "ana" precedes "local" and convention_drift
  // precedes prior_solution.
  EXPECT_EQ(thresholds(), (std::vector<std::string>{"ana|convention_guidance|0.9", "local|convention_drift|0.6",
                                                    "local|prior_solution|0.3"}));
  // One audit row per feedback, chained.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action = 'feedback_recorded' AND actor = 'system'"), 21);
  auto verdict = store::AuditStore(*pool_).verify_chain();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->intact);
}

TEST_F(WhisperTools, FeedbackAuditIdsCarryTheChainHead) {
  // The chain must start empty, because the first id below is expected without a suffix and the
  // first record without a previous hash.
  ASSERT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
  // The same candidate is sent twice on purpose, so that an id built from the candidate alone
  // would occur twice.
  const auto out = run({{"whisper_feedback", feedback("cand-1", "prior_solution", "dismiss")},
                        {"whisper_feedback", feedback("cand-1", "prior_solution", "dismiss")}});
  ASSERT_EQ(out.size(), 2u);
  const auto rows = texts("SELECT raw_json FROM audit ORDER BY sequence");
  ASSERT_EQ(rows.size(), 2u);
  auto first = store::read_audit_json(rows[0]);
  auto second = store::read_audit_json(rows[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, "aud_cand-1");
  EXPECT_FALSE(first->prev_record_hash.has_value());
  // The suffix is the first eight characters of the preceding record's hash. If that hash began
  // with 3fa9c21b, the second id would be aud_cand-1_3fa9c21b.
  EXPECT_EQ(second->id, "aud_cand-1_" + first->record_hash.substr(0, 8));
  EXPECT_EQ(second->prev_record_hash, std::optional<std::string>(first->record_hash));
  for (const auto& r : {*first, *second}) {
    EXPECT_EQ(r.actor, "system");
    EXPECT_EQ(r.action, protocol::AuditAction::kFeedbackRecorded);
    EXPECT_EQ(r.target_id, "cand-1");
    EXPECT_TRUE(r.evidence.empty());
    EXPECT_FALSE(r.workspace_id.has_value());
    EXPECT_FALSE(r.detail.has_value());
  }
  // The threshold row was written at the audit row's time.
  EXPECT_EQ(texts("SELECT updated_at FROM whisper_thresholds"), std::vector<std::string>{second->occurred_at});
}

TEST_F(WhisperTools, FeedbackRefusesBadArgumentsInOrderAndWritesNothing) {
  // The first two calls are wrong in several ways at once, and the message reveals which check
  // runs first: candidateId, then signalClass, then action. The others have one mistake each.
  // Class names are case-sensitive, and a signalClass of the wrong type is reported as missing.
  const auto out =
      run({{"whisper_feedback", {{"signalClass", "nope"}, {"action", "nope"}}},
           {"whisper_feedback", feedback("c", "Prior_Solution", "reject")},
           {"whisper_feedback", feedback("c", "prior_solution", "reject")},
           {"whisper_feedback", {{"candidateId", "c"}, {"signalClass", "prior_solution"}}},
           {"whisper_feedback", {{"candidateId", "c"}, {"signalClass", 3}, {"action", "accept"}}}});
  EXPECT_EQ(out, (std::vector<std::string>{
                     "-32602: invalid tool arguments: candidateId is required",
                     "-32602: invalid tool arguments: unknown signalClass: Prior_Solution",
                     "-32602: invalid tool arguments: unknown action: reject (expected accept|dismiss|correct)",
                     "-32602: invalid tool arguments: action is required",
                     "-32602: invalid tool arguments: signalClass is required",
                 }));
  EXPECT_TRUE(thresholds().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
}

TEST_F(WhisperTools, AFailedAuditLeavesTheThresholdWhereItWas) {
  ASSERT_EQ(run_one("whisper_feedback", feedback("c-0", "prior_solution", "dismiss")),
            feedback_answer("c-0", "prior_solution", "0.65"));
  // The trigger lives in the ledger itself, so it also applies to the separate mcp process. It
  // makes the audit insert fail while the threshold table stays writable, which exposes a
  // threshold change that is not undone along with it.
  sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  EXPECT_EQ(run_one("whisper_feedback", feedback("c-1", "prior_solution", "dismiss")),
            "-32603: tool failed: database error: insert audit: audit refused");
  // Covers the case where no row exists yet: the default that a first correct would write must not
  // remain either.
  EXPECT_EQ(run_one("whisper_feedback", feedback("c-2", "convention_drift", "correct")),
            "-32603: tool failed: database error: insert audit: audit refused");
  EXPECT_EQ(thresholds(), std::vector<std::string>{"local|prior_solution|0.65"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 1);
  // The retry moves it once.
  sql("DROP TRIGGER refuse_audit");
  // 0.65 plus one step. Had the refused attempt been kept, this answer would be
  // 0.7500000000000001.
  EXPECT_EQ(run_one("whisper_feedback", feedback("c-1", "prior_solution", "dismiss")),
            feedback_answer("c-1", "prior_solution", "0.7000000000000001"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 2);
}

TEST_F(WhisperTools, ObserveShowsPriorSolutionsThenTheDriftWarning) {
  remember("m-1", "skip flaky tests in CI and retry login");
  protocol::RuleCandidate rejected;
  rejected.id = "rulecand.t.skip";
  // The title and the statement return joined by a colon in the warning's oneLine below, so
  // changing either means changing drift_entry too.
  rejected.proposed = protocol::Rule{"rule.t.skip", "testing", "Skip flaky tests", "Mark flaky tests as skipped in CI.",
                                     "a test is flaky", "skip it", 1};
  rejected.provenance.source = "miner";
  rejected.created_at = "2026-01-01T00:00:00.000Z";
  // Import has to come before reject in the same run, since the rejection refers to the imported
  // id. That id is later cited as the warning's evidence.
  ASSERT_EQ(run({{"rule_candidates.import", {{"rawExport", protocol::write_rule_candidates({rejected})}}},
                 {"rule_candidates.reject", {{"id", rejected.id}, {"reviewer", "ana"}}}})
                .size(),
            2u);

  const std::string drifting = "skip flaky tests in CI";
  // The query is chosen to miss the memory m-1, so these calls show the drift warning alone.
  const json observe = {{"context", drifting}, {"query", "nothing matches"}};
  // The whole entry is compared as text, with keys in the alphabetical order nlohmann::json
  // writes. The @ marks the one part that varies and must not occur elsewhere in the text, because
  // entry_at replaces the first one it finds.
  const std::string drift_entry =
      R"({"candidate":{"contextSummary":"skip flaky tests in CI","depthContent":"Situation: your approach resembles )"
      R"(a rejected decision (rulecand.t.skip). Implication: it conflicts with a team convention. Action: review )"
      R"(the prior decision before proceeding.","evidenceRefs":["rulecand.t.skip"],"id":"whisper_drift_rulecand.t.)"
      R"(skip","memoryIds":["rulecand.t.skip"],"oneLine":"Heads up: a similar approach was previously rejected — )"
      R"(Skip flaky tests: Mark flaky tests as skipped in CI.","signalClass":"convention_drift"},"decision":)"
      R"({"candidateId":"whisper_drift_rulecand.t.skip","reason":"score >= threshold","score":0.75,"show":true,)"
      R"("suppressedForTraining":false,"threshold":@}})";
  const auto entry_at = [&](const std::string& threshold) {
    std::string e = drift_entry;
    return e.replace(e.find('@'), 1, threshold);
  };
  // At the default 0.6 the fixed triple's 0.75 is shown; two dismissals
  // (0.7000000000000001) still show it, the third (0.7500000000000001) not.
  const auto out = run({
      {"observe_context", observe},
      {"whisper_feedback", feedback("w", "convention_drift", "dismiss")},
      {"whisper_feedback", feedback("w", "convention_drift", "dismiss")},
      {"observe_context", observe},
      {"whisper_feedback", feedback("w", "convention_drift", "dismiss")},
      {"observe_context", observe},
      {"observe_context", {{"context", drifting}, {"query", "nothing matches"}, {"userId", 7}}},
      {"observe_context", {{"context", drifting}, {"query", "nothing matches"}, {"userId", "bo"}}},
      // A prior solution comes first, the drift warning after it.
      {"observe_context", {{"context", "skip flaky tests in CI and retry login"}, {"query", "login"}, {"userId", "bo"}}},
      {"observe_context", {{"context", "unrelated words here"}, {"query", "nothing matches"}}},
      {"observe_context", {{"query", "q"}}},
      {"observe_context", {{"context", "c"}, {"query", json::array()}}},
  });
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], R"({"shown":[)" + entry_at("0.6") + "]}");
  EXPECT_EQ(out[3], R"({"shown":[)" + entry_at("0.7000000000000001") + "]}");
  // The decision is score >= threshold, so the last digit counts: 0.75 is below 0.7500000000000001
  // and is held back, whereas an exact 0.75 would still be shown.
  EXPECT_EQ(out[5], R"({"shown":[]})");
  // A separate user for 7 would start at the default 0.6 and see the warning. The empty list shows
  // that the raised local threshold applies.
  EXPECT_EQ(out[6], R"({"shown":[]})");  // a number is the local user
  EXPECT_EQ(out[7], R"({"shown":[)" + entry_at("0.6") + "]}");  // users apart
  // User bo is needed here because the local user's raised threshold would hide the second entry.
  const auto both = json::parse(out[8])["shown"];
  ASSERT_EQ(both.size(), 2u) << out[8];
  EXPECT_EQ(both[0]["candidate"]["id"], "whisper_prior_m-1");
  EXPECT_EQ(both[1]["candidate"]["id"], "whisper_drift_rulecand.t.skip");
  EXPECT_EQ(out[9], R"({"shown":[]})");
  EXPECT_EQ(out[10], "-32602: invalid tool arguments: context is required");
  // A query of the wrong type, here an array, gets the same answer as an absent one.
  EXPECT_EQ(out[11], "-32602: invalid tool arguments: query is required");
}

TEST_F(WhisperTools, ExpandReturnsTheMemoryOrAnExplicitNotFound) {
  remember("m-1", "retry the flaky login test once", protocol::MemoryProvenance{{"sess-1"}, std::string("capture")});
  remember("m-2", "no provenance here");
  const auto out = run({{"expand_whisper", {{"memoryId", "m-1"}}},
                        {"expand_whisper", {{"memoryId", "m-2"}}},
                        {"expand_whisper", {{"memoryId", "m-unknown"}}},
                        {"expand_whisper", {{"memory_id", "m-1"}}}});
  // Missing provenance leaves its key out of the citation instead of writing null. An unknown id
  // is a normal result with notFound, not an error, while the misspelled key memory_id counts as
  // no memoryId at all.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"citation":{"content":"retry the flaky login test once","memoryId":"m-1","provenance":)"
                     R"({"origin":"capture","sessionIds":["sess-1"]}},"content":"retry the flaky login test once",)"
                     R"("ordered":["situation","implication","action"]})",
                     R"({"citation":{"content":"no provenance here","memoryId":"m-2"},"content":"no provenance here",)"
                     R"("ordered":["situation","implication","action"]})",
                     R"({"content":null,"notFound":true})",
                     "-32602: invalid tool arguments: memoryId is required",
                 }));
}

TEST_F(WhisperTools, FourProcessesDismissingAtOnceEachMoveTheThresholdOnce) {
  // Four steps from 0.6 end near 0.8, short of the 0.9 bound. With more than six processes the
  // bound would repeat answers and could hide a lost step.
  constexpr int kProcesses = 4;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated underneath them.
  std::vector<testing::RunResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      results[i] = home_.run(whisper_call(1, "whisper_feedback", feedback(fmt::format("race-{}", i), "prior_solution",
                                                                  "dismiss")));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> answered;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = replies(r);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    answered.push_back(json::parse(outcome(lines[0]))["threshold"].dump());
  }
  // Which process finishes first is not fixed, so answers are sorted before comparing. Text order
  // equals numeric order here since they all start with "0.".
  std::sort(answered.begin(), answered.end());
  // Four different values mean each process built on another's stored result. Two that read the
  // same starting value would both answer, say, 0.65.
  EXPECT_EQ(answered, (std::vector<std::string>{"0.65", "0.7000000000000001", "0.7500000000000001",
                                                "0.8000000000000002"}));
  EXPECT_EQ(thresholds(), std::vector<std::string>{"local|prior_solution|0.8000000000000002"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action = 'feedback_recorded'"), kProcesses);
  // The audit chain is subject to the same race: two records linked to the same predecessor would
  // break it, so it must verify intact with one record per process.
  auto verdict = store::AuditStore(*pool_).verify_chain();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->intact);
  EXPECT_EQ(verdict->records, static_cast<std::uint64_t>(kProcesses));
}

}  // namespace
}  // namespace dadid::daemon::mcp
