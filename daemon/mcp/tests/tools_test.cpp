// The tools over a real, seeded ledger, driven through the request handler,
// with the ledger checked after each write.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/mcp/mcp.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "seed.hpp"

namespace dadid::daemon::mcp {
namespace {

using nlohmann::json;

// Returns the hits it is given and remembers what it was asked.
class RecordingProvider final : public memory::MemoryProvider {
 public:
  // What a search answers with, in this order. Tests change it between calls, and the next search
  // sees the change because the context shares this same object.
  std::vector<protocol::MemoryHit> hits;
  // The recording members are mutable because the interface's search is const. Just this counter
  // is atomic; the query and limit are plain values, to be read once the call has returned.
  mutable std::atomic<int> searches{0};
  mutable std::string last_query;
  mutable std::uint64_t last_limit = 0;
  // When set, search fails with this error instead of returning hits.
  std::optional<DaemonError> search_error;

  memory::ProviderCapabilities capabilities() const override { return {"recording"}; }
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent&, memory::Seeds) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view query, memory::Seeds,
                                                  std::uint64_t limit) const override {
    // The question is recorded before the error is considered, so a test can see what was asked
    // even when the search fails.
    ++searches;
    last_query = std::string(query);
    last_limit = limit;
    if (search_error) return fail(*search_error);
    return hits;
  }
  // Writing is refused rather than quietly accepted, so the provider does not claim to have stored
  // something it dropped.
  Result<void> ingest(const protocol::MemoryAtom&) const override { return fail(DaemonError::unsupported("ingest")); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view) const override {
    return std::optional<protocol::MemoryAtom>{};
  }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t) const override {
    return std::vector<protocol::MemoryAtom>{};
  }
  Result<void> delete_(std::string_view) const override { return fail(DaemonError::unsupported("delete")); }
};

// Calls the request handler in this process, with no framing or child process in between. Each
// test gets a new fixture object, so the provider starts with no hits, no error and a search count
// of zero.
class ToolsTest : public store::testutil::LedgerTest {
 protected:
  // The base set-up comes first because pool() is used right after it. The pipeline and the
  // context receive the same provider, and the fixture keeps its own pointer to it, so a test can
  // steer and inspect the searches made on behalf of a tool.
  void SetUp() override {
    LedgerTest::SetUp();
    auto pipe = pipeline::build_default_pipeline_with_memory(pool(), provider_, nullptr);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().display();
    context_.emplace(tools::McpContext::with_memory(*pipe, pool(), provider_));
  }

  // The whole reply to a tools/call of `name` with `arguments`.
  json call(const std::string& name, const json& arguments) {
    // The nested braces of name and value pairs become JSON objects. `arguments` goes in
    // unchanged, so a test can also pass an array where an object is expected.
    const json request = {{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    return json::parse(handle_request(*context_, request));
  }
  // The tool's value: the one text item of a successful call, parsed.
  json value(const std::string& name, const json& arguments) {
    const json reply = call(name, arguments);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    // EXPECT does not stop the function, and looking up a missing key with [] on a const json is
    // undefined, so a failed call has to leave here.
    if (!reply.contains("result")) return nullptr;
    EXPECT_EQ(reply["result"].size(), 1u) << reply.dump();
    const auto& content = reply["result"]["content"];
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    // The tool's answer is JSON text inside a JSON string, so it is parsed a second time. Parsing
    // sorts object keys, so checks of field order go through text() instead.
    return json::parse(content[0]["text"].get<std::string>());
  }
  // The text item itself, for exact field order.
  std::string text(const std::string& name, const json& arguments) {
    const json reply = call(name, arguments);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.contains("result") ? reply["result"]["content"][0]["text"].get<std::string>() : "";
  }
  // "code: message" of a failed call.
  std::string failure(const std::string& name, const json& arguments) {
    const json reply = call(name, arguments);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    // Returns an empty string when the call unexpectedly succeeded, which then also fails the
    // caller's comparison.
    if (!reply.contains("error")) return "";
    return fmt::format("{}: {}", reply["error"]["code"].get<int>(), reply["error"]["message"].get<std::string>());
  }

  // Counts the whole audit table. Tests compare the number before and after a call, so rows that
  // were already there do not matter.
  std::int64_t audits() { return count("SELECT COUNT(*) FROM audit"); }

  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
  // Optional because the context cannot be built until the ledger pool and the pipeline exist;
  // SetUp fills it in.
  std::optional<tools::McpContext> context_;
};

// ---- guidance and feedback ----

TEST_F(ToolsTest, QueryGuidanceListsAnEventsCardsInInsertionOrder) {
  // The ids are out of alphabetical order and the cards share one creation time, so c, a, b can
  // come back neither from sorting by id nor from sorting by time.
  testfix::seed_guidance(pool(), "evt-1", {"g-c", "g-a", "g-b"});
  testfix::seed_guidance(pool(), "evt-2", {"g-other"});
  const json cards = value("query_guidance", {{"event_id", "evt-1"}});
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]["id"], "g-c");
  EXPECT_EQ(cards[1]["id"], "g-a");
  EXPECT_EQ(cards[2]["id"], "g-b");
  // A card keeps its declared field order.
  EXPECT_TRUE(text("query_guidance", {{"event_id", "evt-2"}}).starts_with(R"([{"id":"g-other","eventId":"evt-2",)"));
  // An event nobody recorded gives an empty list, not an error.
  EXPECT_EQ(value("query_guidance", {{"event_id", "evt-unknown"}}), json::array());
  // An event_id of the wrong type, or arguments that are not an object, read the same as a missing
  // event_id.
  EXPECT_EQ(failure("query_guidance", {{"event_id", 42}}), "-32602: invalid tool arguments: event_id is required");
  EXPECT_EQ(failure("query_guidance", json::array()), "-32602: invalid tool arguments: event_id is required");
}

TEST_F(ToolsTest, RecordFeedbackWritesTheRowAndItsChainedAuditRowTogether) {
  testfix::seed_guidance(pool(), "evt-1", {"g-1"});
  // The newest record hash before the call, which the new audit row must name as its predecessor.
  // The list is empty if there were no audit rows yet.
  const auto head_before = texts("SELECT record_hash FROM audit ORDER BY sequence DESC LIMIT 1");
  const json fb = {{"id", "fb-1"}, {"guidanceId", "g-1"}, {"label", "already_done"},
                   {"createdAt", "2026-03-01T10:00:05.000Z"}, {"reason", ""}};
  // The answer is the stored feedback in declared field order. The empty reason stays in as "",
  // both here and in the row, instead of being dropped.
  EXPECT_EQ(text("record_feedback", {{"feedback", fb}}),
            R"({"id":"fb-1","guidanceId":"g-1","label":"already_done","createdAt":"2026-03-01T10:00:05.000Z","reason":""})");
  EXPECT_EQ(texts("SELECT label || '|' || reason || '|' || created_at FROM feedback"),
            std::vector<std::string>{"already_done||2026-03-01T10:00:05.000Z"});

  auto rows = texts("SELECT raw_json FROM audit WHERE target_id = 'fb-1'");
  ASSERT_EQ(rows.size(), 1u);
  auto audit = store::read_audit_json(rows[0]);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->actor, "system");
  EXPECT_EQ(audit->action, protocol::AuditAction::kFeedbackRecorded);
  // "aud_" is 4 characters, which leaves 32 for the rest of the id.
  EXPECT_TRUE(audit->id.starts_with("aud_") && audit->id.size() == 36) << audit->id;
  EXPECT_TRUE(audit->evidence.empty());
  EXPECT_FALSE(audit->workspace_id.has_value());
  // The first row of a log has no predecessor, so an empty table before the call means no value
  // here; otherwise the link must be the old head.
  EXPECT_EQ(audit->prev_record_hash, head_before.empty() ? std::nullopt : std::optional(head_before[0]));
  // Walks the whole chain, so it covers the rows before the new one too.
  auto verdict = store::AuditStore(pool()).verify_chain();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(verdict->intact);

  // The same feedback again fails on the key and leaves one row of each.
  const auto before = audits();
  // The id is the key, so sending fb-1 again breaks the UNIQUE constraint. That the audit count
  // does not move shows that no audit row outlives a failed insert.
  EXPECT_EQ(failure("record_feedback", {{"feedback", fb}}),
            "-32603: tool failed: database error: insert feedback: UNIQUE constraint failed: feedback.id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(audits(), before);
}

TEST_F(ToolsTest, RecordFeedbackRefusesBadArgumentsAndUnknownCardsWithoutWriting) {
  const auto before = audits();
  EXPECT_EQ(failure("record_feedback", json::object()), "-32602: invalid tool arguments: feedback object is required");
  // A null that is present goes to the feedback reader and fails there on its type, while a
  // missing member is reported as required.
  EXPECT_EQ(failure("record_feedback", {{"feedback", nullptr}}),
            "-32602: invalid tool arguments: invalid feedback: invalid type: null, expected struct Feedback");
  // Both the label and createdAt are bad here, and the label is the one reported.
  EXPECT_EQ(failure("record_feedback", {{"feedback", {{"id", "fb"}, {"guidanceId", "g"}, {"label", "meh"},
                                                      {"createdAt", "t"}}}}),
            "-32602: invalid tool arguments: invalid feedback: unknown variant `meh`, expected one of `accepted`, "
            "`wrong`, `dismissed`, `already_done`, `snoozed`");
  // With a valid label the bad createdAt comes to light. It is caught before the ledger is asked,
  // since the unknown card g-none goes unmentioned.
  EXPECT_EQ(failure("record_feedback", {{"feedback", {{"id", "fb-x"}, {"guidanceId", "g-none"}, {"label", "wrong"},
                                                      {"createdAt", "t"}}}}),
            "-32602: invalid tool arguments: invalid feedback: createdAt: input contains invalid characters");
  // These arguments are well formed, so the call gets as far as the insert. The missing card is
  // then a failure of the tool, -32603, and not of its arguments, -32602.
  EXPECT_EQ(failure("record_feedback", {{"feedback", {{"id", "fb-x"}, {"guidanceId", "g-none"}, {"label", "wrong"},
                                                      {"createdAt", "2026-03-01T10:00:05.000Z"}}}}),
            "-32603: tool failed: database error: insert feedback: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_EQ(audits(), before);
}

// ---- memory ----

// The route words a failed search with its step; the tool sends it as it came.
TEST_F(ToolsTest, ObserveContextSendsAFailedSearchAsItCame) {
  provider_->search_error = DaemonError::network("memory service unreachable");
  EXPECT_EQ(failure("observe_context", {{"context", "c"}, {"query", "q"}}),
            "-32603: tool failed: network error: memory service unreachable");
  // Shows that the error came from a search that was really made, with the query handed on.
  EXPECT_EQ(provider_->last_query, "q");
}

TEST_F(ToolsTest, QueryMemoryPassesTheQueryAsGivenAndAlwaysAsksForTen) {
  protocol::MemoryHit hit;
  hit.memory_id = "mem-1";
  hit.content = "use the pool";
  hit.score = 0.5;
  provider_->hits = {hit};
  // 0.5 has an exact binary form, so it prints back as 0.5 in the compared text. The spaces around
  // the query must survive; the next check looks at what the provider received.
  EXPECT_EQ(text("query_memory", {{"query", "  pool  "}}), R"([{"memoryId":"mem-1","content":"use the pool","score":0.5}])");
  EXPECT_EQ(provider_->last_query, "  pool  ");
  EXPECT_EQ(provider_->last_limit, 10u);
  provider_->hits.clear();
  // An empty query is passed on like any other. last_query held "  pool  " before this call, so
  // finding it empty afterwards proves that the provider was asked.
  EXPECT_EQ(value("query_memory", {{"query", ""}}), json::array());
  EXPECT_EQ(provider_->last_query, "");
  EXPECT_EQ(failure("query_memory", {{"query", 1}}), "-32602: invalid tool arguments: query is required");
}

TEST_F(ToolsTest, ReactiveMemoryAnswersAnEmptyQueryWithoutAskingTheProvider) {
  // The query is white space only, counting the ideographic space U+3000. A limit of -1 is refused
  // for a real query, so getting an answer here means the empty query is settled before the limit
  // is looked at.
  EXPECT_EQ(text("query_reactive_memory", {{"query", " \t\u3000"}, {"limit", -1}}),
            R"({"citations":[],"memoryIds":[],"scope":"personal","emptyReason":"empty_query"})");
  EXPECT_EQ(provider_->searches, 0);
}

TEST_F(ToolsTest, ReactiveMemoryLimits) {
  struct Case {
    json limit;  // null: no "limit" member
    std::string outcome;  // the limit asked for, or the failure
  };
  // With no limit the provider is asked for 10. Values above 256 are lowered to it, so 1000
  // becomes 256, but zero and negative numbers are refused, each with its own message. Fractions,
  // strings and booleans count as not being integers.
  const Case cases[] = {
      {nullptr, "10"},
      {1, "1"},
      {256, "256"},
      {1000, "256"},
      {0, "-32602: invalid tool arguments: limit must be greater than zero"},
      {-1, "-32602: invalid tool arguments: limit must be a positive integer"},
      {2.5, "-32602: invalid tool arguments: limit must be a positive integer"},
      {"5", "-32602: invalid tool arguments: limit must be a positive integer"},
      {true, "-32602: invalid tool arguments: limit must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    json args = {{"query", "pool"}};
    // A null case leaves the member out, which is how the default is reached; sending the null
    // itself is checked after the loop.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const json reply = call("query_reactive_memory", args);
    // A refused call would leave last_limit as the previous case set it, so the limit is read just
    // for calls that succeeded.
    const std::string got = reply.contains("error") ? fmt::format("{}: {}", reply["error"]["code"].get<int>(),
                                                                  reply["error"]["message"].get<std::string>())
                                                    : std::to_string(provider_->last_limit);
    EXPECT_EQ(got, c.outcome);
  }
  // A null limit is a value of the wrong type, not an absent one.
  EXPECT_EQ(failure("query_reactive_memory", {{"query", "pool"}, {"limit", nullptr}}),
            "-32602: invalid tool arguments: limit must be a positive integer");
}

TEST_F(ToolsTest, ReactiveMemoryCitesHitsInCitationOrder) {
  protocol::MemoryHit anon;
  // No memory_id is set, so this hit can be cited but has no id to list.
  anon.content = "anonymous";
  anon.score = 0.9;
  protocol::MemoryHit low;
  low.memory_id = "mem-low";
  low.content = "low";
  low.score = 0.1;
  protocol::MemoryHit high;
  high.memory_id = "mem-high";
  high.content = "high";
  high.score = 0.8;
  // The hits go in with scores 0.1, 0.9 and 0.8 and are cited from the highest down: anonymous,
  // high, low. memoryIds follows the same order and passes over the hit without an id, which
  // leaves mem-high and mem-low.
  provider_->hits = {low, anon, high};
  const json answer = value("query_reactive_memory", {{"query", "pool"}});
  ASSERT_EQ(answer["citations"].size(), 3u);
  EXPECT_EQ(answer["citations"][0]["content"], "anonymous");
  EXPECT_EQ(answer["memoryIds"], json::array({"mem-high", "mem-low"}));
  // emptyReason is present when there is nothing to cite, so an answer with citations must not
  // carry it.
  EXPECT_FALSE(answer.contains("emptyReason"));

  // With the anonymous hit alone, memoryIds is empty although something was found.
  provider_->hits = {anon};
  EXPECT_EQ(value("query_reactive_memory", {{"query", "pool"}})["memoryIds"], json::array());
  provider_->hits.clear();
  // A search that finds nothing gives a different reason from a query that was empty to begin
  // with.
  EXPECT_EQ(text("query_reactive_memory", {{"query", "pool"}}),
            R"({"citations":[],"memoryIds":[],"scope":"personal","emptyReason":"no_matching_memory"})");
}

// ---- rule candidates ----

protocol::RuleCandidate candidate(std::string id, std::string rule_id, std::string created_at = "2026-01-01T00:00:00.000Z") {
  // Candidates differ just in id, rule id and creation time. Two built with the same rule id
  // therefore propose the same rule, which is how the tests make duplicates.
  protocol::RuleCandidate c;
  c.id = std::move(id);
  c.proposed = protocol::Rule{std::move(rule_id), "testing", "Run the tests", "Before a merge, run the tests.",
                              "a merge is about to run", "run the tests first", 1};
  c.provenance.source = "miner";
  c.confidence = protocol::Confidence::kHigh;
  c.created_at = std::move(created_at);
  return c;
}

class RuleCandidateToolsTest : public ToolsTest {
 protected:
  // Goes through the tool itself, with the export passed as a JSON string. A refused import is
  // recorded as a test failure by value(), so this is for imports meant to succeed.
  json import(const std::vector<protocol::RuleCandidate>& candidates) {
    return value("rule_candidates.import", {{"rawExport", protocol::write_rule_candidates(candidates)}});
  }
};

TEST_F(RuleCandidateToolsTest, ImportFailuresAreArgumentFailuresAndWriteNothing) {
  // 4,194,304 bytes is 4 MiB and this is one byte more. The text is nothing but spaces, yet the
  // size is what gets reported, so it is checked before parsing.
  EXPECT_EQ(failure("rule_candidates.import", {{"rawExport", std::string(4'194'305, ' ')}}),
            "-32602: invalid tool arguments: database error: rule candidate import too large: 4194305 bytes (max "
            "4194304)");
  std::string exact = protocol::write_rule_candidates({candidate("rulecand.t.a", "rule.t.a")});
  // Pads a valid export with trailing spaces, which JSON allows, to exactly the largest accepted
  // size.
  exact.append(4'194'304 - exact.size(), ' ');
  EXPECT_EQ(value("rule_candidates.import", {{"rawExport", exact}})["imported"], json::array({"rulecand.t.a"}));
  // Removes the row that the accepted import left, so that the count of zero at the end speaks for
  // the refused imports.
  sql("DELETE FROM rule_candidates");

  std::vector<protocol::RuleCandidate> many;
  // Every id and rule id is distinct, so the one thing wrong with this export is having 1001
  // entries.
  for (int i = 0; i < 1001; ++i) many.push_back(candidate(fmt::format("rulecand.t.c{}", i), fmt::format("rule.t.r{}", i)));
  EXPECT_EQ(failure("rule_candidates.import", {{"rawExport", protocol::write_rule_candidates(many)}}),
            "-32602: invalid tool arguments: database error: too many rule candidates: 1001 (max 1000)");

  // Two good candidates stand before the bad one, whose id contains a space. Neither may be
  // stored: the import takes all of its candidates or none.
  const auto failed = failure("rule_candidates.import",
                              {{"rawExport", protocol::write_rule_candidates({candidate("rulecand.t.a", "rule.t.a"),
                                                                              candidate("rulecand.t.b", "rule.t.b"),
                                                                              candidate("bad id", "rule.t.c")})}});
  EXPECT_TRUE(failed.starts_with("-32602: invalid tool arguments: database error: invalid rule candidate: ")) << failed;
  // The comparison is cut at 78 characters, in the middle of the parser's message, so its
  // remaining words and position are left open.
  EXPECT_EQ(failure("rule_candidates.import", {{"rawExport", "[{"}}).substr(0, 78),
            "-32602: invalid tool arguments: database error: parse rule candidates: EOF whi");
  EXPECT_EQ(failure("rule_candidates.import", {{"rawExport", json::array()}}),
            "-32602: invalid tool arguments: rawExport is required");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_candidates"), 0);
}

TEST_F(RuleCandidateToolsTest, ReimportRefreshesProposedCandidatesAndSkipsReviewedOnes) {
  // The third candidate proposes the same rule as the first, and the earlier one in the export
  // wins. Declared this way the variable is an initializer_list, and each import builds its own
  // vector from it.
  const auto exported = {candidate("rulecand.t.a", "rule.t.a"), candidate("rulecand.t.b", "rule.t.b"),
                         candidate("rulecand.t.dup", "rule.t.a")};
  const json first = import(exported);
  EXPECT_EQ(first.dump(),
            R"({"imported":["rulecand.t.a","rulecand.t.b"],"skipped":[{"id":"rulecand.t.dup","reason":"duplicate_proposed_rule_id"}]})");
  // Candidates still proposed are imported again instead of being skipped, so the second answer
  // equals the first.
  EXPECT_EQ(import(exported), first);
  value("rule_candidates.approve", {{"id", "rulecand.t.a"}, {"reviewer", "ana"}});
  // The approved candidate is now skipped as reviewed, yet the duplicate is still reported against
  // the same rule id and does not move up into its place.
  EXPECT_EQ(import(exported).dump(),
            R"({"imported":["rulecand.t.b"],"skipped":[{"id":"rulecand.t.a","reason":"reviewed"},{"id":"rulecand.t.dup","reason":"duplicate_proposed_rule_id"}]})");
}

TEST_F(RuleCandidateToolsTest, ListFiltersByExactStatus) {
  import({candidate("rulecand.t.b", "rule.t.b", "2026-01-02T00:00:00.000Z"), candidate("rulecand.t.a", "rule.t.a")});
  value("rule_candidates.reject", {{"id", "rulecand.t.b"}, {"reviewer", "ana"}});
  // Joins each id with its status, so one comparison covers the order, the members and the states.
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["id"].get<std::string>() + ":" + c["status"].get<std::string>());
    return out;
  };
  // The candidates were imported b first but are listed a first, so the list does not follow
  // import order. With no filter the rejected one is included.
  EXPECT_EQ(ids(value("rule_candidates.list", json::object())),
            (std::vector<std::string>{"rulecand.t.a:proposed", "rulecand.t.b:rejected"}));
  // A status that is not a string is ignored as though it were absent.
  EXPECT_EQ(ids(value("rule_candidates.list", {{"status", 3}})),
            (std::vector<std::string>{"rulecand.t.a:proposed", "rulecand.t.b:rejected"}));
  EXPECT_EQ(ids(value("rule_candidates.list", {{"status", "rejected"}})),
            std::vector<std::string>{"rulecand.t.b:rejected"});
  // A string that names no status is refused instead of giving an empty list, and the capital
  // letter is enough to make it unknown.
  EXPECT_EQ(failure("rule_candidates.list", {{"status", "Proposed"}}),
            "-32602: invalid tool arguments: unknown status filter: Proposed");
}

TEST_F(RuleCandidateToolsTest, ReviewerRule) {
  struct Case {
    json args;
    std::string failure;  // empty: accepted
  };
  // The id is checked before the reviewer, so a call with both wrong complains about the id. A
  // reviewer is trimmed before the test for emptiness, U+3000 included. The last case has the
  // longest allowed reviewer, 128 bytes, so it passes the argument checks and fails on the missing
  // candidate with -32603.
  const Case cases[] = {
      {{{"reviewer", "ana"}}, "-32602: invalid tool arguments: id is required"},
      {{{"id", "rulecand.t.a"}}, "-32602: invalid tool arguments: reviewer is required"},
      {{{"id", 5}, {"reviewer", 5}}, "-32602: invalid tool arguments: id is required"},
      {{{"id", "rulecand.t.a"}, {"reviewer", " \u3000 "}}, "-32602: invalid tool arguments: reviewer must not be empty"},
      {{{"id", "rulecand.t.a"}, {"reviewer", "ana maria"}},
       "-32602: invalid tool arguments: reviewer contains disallowed characters; use [A-Za-z0-9._@-]"},
      {{{"id", "rulecand.t.a"}, {"reviewer", std::string(129, 'a')}},
       "-32602: invalid tool arguments: reviewer too long: 129 bytes (max 128)"},
      {{{"id", "rulecand.t.missing"}, {"reviewer", std::string(128, 'a')}},
       "-32603: tool failed: database error: rule candidate not found: rulecand.t.missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Approve and reject must give the same message for the same arguments. No candidate is stored
    // yet, so neither call can change the outcome of the other.
    EXPECT_EQ(failure("rule_candidates.approve", c.args), c.failure);
    EXPECT_EQ(failure("rule_candidates.reject", c.args), c.failure);
  }
  import({candidate("rulecand.t.a", "rule.t.a")});
  // Uses each of the allowed punctuation marks. The surrounding spaces and tab are trimmed, and
  // the stored name gains the prefix "mcp-local:".
  value("rule_candidates.reject", {{"id", "rulecand.t.a"}, {"reviewer", "  a.b_c@d-e \t"}});
  EXPECT_EQ(texts("SELECT reviewer FROM rule_candidates"), std::vector<std::string>{"mcp-local:a.b_c@d-e"});
}

TEST_F(RuleCandidateToolsTest, ApproveGraduatesTheRuleWithItsAuditRowOnce) {
  import({candidate("rulecand.t.a", "rule.t.a")});
  // The hash recorded at import, which the audit evidence has to repeat.
  const auto source_hash = texts("SELECT source_hash FROM rule_candidates")[0];
  const auto before = audits();
  // Approval answers with the graduated rule itself, written exactly as the protocol writes the
  // proposed one.
  EXPECT_EQ(text("rule_candidates.approve", {{"id", "rulecand.t.a"}, {"reviewer", "ana"}}),
            protocol::write_rule(candidate("rulecand.t.a", "rule.t.a").proposed));
  // The rule row keeps a link back to its candidate and to the prefixed reviewer.
  EXPECT_EQ(texts("SELECT source_candidate_id || '|' || reviewer FROM rules WHERE id = 'rule.t.a'"),
            std::vector<std::string>{"rulecand.t.a|mcp-local:ana"});
  // Fatal because the next step takes the newest audit row to be the one this approval wrote.
  ASSERT_EQ(audits(), before + 1);
  auto audit = store::read_audit_json(texts("SELECT raw_json FROM audit ORDER BY sequence DESC LIMIT 1")[0]);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->action, protocol::AuditAction::kRulePromoted);
  EXPECT_EQ(audit->actor, "mcp-local:ana");
  // The store's row names the graduated rule as its target; the candidate is
  // in its evidence.
  EXPECT_EQ(audit->target_id, "rule.t.a");
  ASSERT_EQ(audit->evidence.size(), 1u);
  EXPECT_EQ(protocol::write_evidence_ref(audit->evidence[0]),
            R"({"kind":"ruleCandidateSource","candidateId":"rulecand.t.a","sourceHash":")" + source_hash + "\"}");

  // The candidate is no longer proposed, so a second approval fails, and the unchanged audit count
  // shows that it leaves no trace in the log.
  EXPECT_EQ(failure("rule_candidates.approve", {{"id", "rulecand.t.a"}, {"reviewer", "ana"}}),
            "-32603: tool failed: database error: rule candidate rulecand.t.a is not proposed (status: approved)");
  EXPECT_EQ(audits(), before + 1);
}

TEST_F(RuleCandidateToolsTest, RejectAnswersTheIdAndGraduatesNothing) {
  import({candidate("rulecand.t.a", "rule.t.a")});
  EXPECT_EQ(text("rule_candidates.reject", {{"id", "rulecand.t.a"}, {"reviewer", "ana"}}),
            R"({"rejected":"rulecand.t.a"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rules"), 0);
  // A rejection's audit row targets the candidate, since no rule exists to name, whereas an
  // approval's row targets the rule.
  EXPECT_EQ(texts("SELECT action || '|' || target_id FROM audit ORDER BY sequence DESC LIMIT 1"),
            std::vector<std::string>{"rule_rejected|rulecand.t.a"});
}

// ---- next action ----

class NextActionToolTest : public ToolsTest {
 protected:
  // Stores a session through the store, not through a tool. Tests choose `started_at` to fix which
  // session is the newest.
  void session(const std::string& id, const std::optional<std::string>& worktree, const std::string& started_at) {
    protocol::AgentSession s;
    s.id = id;
    s.agent = protocol::AgentKind::kClaudeCode;
    s.worktree_path = worktree;
    s.started_at = started_at;
    s.redaction_policy_version = "v1";
    auto r = store::AgentSessionStore(pool()).upsert_session(s);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

TEST_F(NextActionToolTest, EmptyAnswersNameWhatWasMissing) {
  // Without any session the reason is no_sessions, which is a different case from having sessions
  // outside the requested path.
  EXPECT_EQ(text("dogfood.next_action", json::object()),
            R"({"statuses":[],"repositories":[],"emptyReason":"no_sessions","truncated":false})");
  // A null path counts as no path, unlike the null limit of query_reactive_memory, which is
  // refused.
  EXPECT_EQ(text("dogfood.next_action", {{"worktreePath", nullptr}}),
            R"({"statuses":[],"repositories":[],"emptyReason":"no_sessions","truncated":false})");
  // From here on a session exists, so the same empty answer must blame the scope instead.
  session("s-1", "/w/app", "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(text("dogfood.next_action", {{"worktreePath", "/w/other"}}),
            R"({"statuses":[],"repositories":[],"emptyReason":"no_matching_scope","truncated":false})");
}

TEST_F(NextActionToolTest, WorktreePathArgument) {
  session("s-1", "/w/app", "2026-03-01T10:00:00.000Z");
  session("s-2", "/w/lib/", "2026-03-01T11:00:00.000Z");
  // Trailing slashes are ignored on both sides: here the request has three and the stored path
  // none, and further down /w/lib finds the session stored as /w/lib/.
  const json app = value("dogfood.next_action", {{"worktreePath", "/w/app///"}});
  ASSERT_EQ(app["statuses"].size(), 1u);
  EXPECT_EQ(app["statuses"][0]["sessionRefs"], json::array({"s-1"}));
  // The label is the last part of the worktree path.
  EXPECT_EQ(app["statuses"][0]["label"], "app");
  EXPECT_EQ(value("dogfood.next_action", {{"worktreePath", "/w/lib"}})["statuses"][0]["sessionRefs"],
            json::array({"s-2"}));
  // Case and relative forms are other paths.
  EXPECT_EQ(value("dogfood.next_action", {{"worktreePath", "/W/app"}})["emptyReason"], "no_matching_scope");

  EXPECT_EQ(failure("dogfood.next_action", {{"worktreePath", 5}}),
            "-32602: invalid tool arguments: worktreePath must be a string");
  EXPECT_EQ(failure("dogfood.next_action", {{"worktreePath", std::string(2049, 'a')}}),
            "-32602: invalid tool arguments: worktreePath exceeds 2048-byte cap");
  // Exactly 2048 bytes is still accepted; the path simply matches no session.
  EXPECT_EQ(value("dogfood.next_action", {{"worktreePath", std::string(2048, 'a')}})["emptyReason"],
            "no_matching_scope");
  // The cap counts bytes: 683 three-byte characters are 2,049 bytes.
  std::string wide;
  // Counted as characters, 683 would lie far below the cap, so the refusal shows that bytes are
  // what is measured.
  for (int i = 0; i < 683; ++i) wide += "\u3042";
  EXPECT_EQ(failure("dogfood.next_action", {{"worktreePath", wide}}),
            "-32602: invalid tool arguments: worktreePath exceeds 2048-byte cap");
}

TEST_F(NextActionToolTest, WindowsKeepTheNewestAndSayWhenTruncated) {
  // 101 sessions, one second apart, each in a worktree of its own so that each yields its own
  // status. Number 75, for example, starts at 10:01:15. That is one more than the 100 statuses an
  // answer holds.
  for (int i = 0; i < 101; ++i) {
    session(fmt::format("s-{:03}", i), fmt::format("/w/p{:03}", i), fmt::format("2026-03-01T10:{:02}:{:02}.000Z", i / 60, i % 60));
  }
  const json all = value("dogfood.next_action", json::object());
  EXPECT_TRUE(all["truncated"].get<bool>());
  ASSERT_EQ(all["statuses"].size(), 100u);
  // The newest comes first, so the statuses run from s-100 down to s-001, and the oldest, s-000,
  // is the one left out.
  EXPECT_EQ(all["statuses"][0]["sessionRefs"], json::array({"s-100"}));
  EXPECT_EQ(all["statuses"][99]["sessionRefs"], json::array({"s-001"}));
  // Exactly 100 sessions remain. They fill the window without overflowing it, so nothing was cut
  // and truncated must be false.
  sql("DELETE FROM agent_sessions WHERE id = 's-000'");
  EXPECT_FALSE(value("dogfood.next_action", json::object())["truncated"].get<bool>());
}

}  // namespace
}  // namespace dadid::daemon::mcp
