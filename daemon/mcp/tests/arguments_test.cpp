// Every tool's refusal of its arguments through the built binary, and the
// catalogue it lists: the exact reply bytes an agent reads.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "dadid_json/writer.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/mcp/tools/tools.hpp"
#include "mcp_process.hpp"

namespace dadid::daemon::mcp {
namespace {

using testfix::McpHome;

// Replaces matches from left to right and resumes the search after the inserted text, so a
// replacement that contains `from` is not expanded again. `from` must not be empty: an empty
// string matches at any position, so the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ToolArguments, EachRefusalIsWordedAsTheToolWordsIt) {
  // `text` comes last and has a default, so a refusal row can leave it out. An empty `refusal` is
  // the mark of a call that succeeds, and `text` then holds the unescaped JSON that the tool
  // answers with.
  struct Case {
    const char* tool;
    std::string arguments;  // LONG129 and WIDE stand for 129 and 2,049 letters
    std::string refusal;    // after "invalid tool arguments: "; empty when the call succeeds
    std::string text = {};  // the result's text when it does
  };
  // Rows with several bad arguments pin the order of the checks. For rule_candidates.approve,
  // `{"id":5,"reviewer":5}` is refused for the id, and a blank query with limit 0 succeeds as
  // `empty_query` because blankness is decided before the limit's range. The limits 2.0 and 1e30
  // show that a number written as a float is refused even when its value is whole. Moving a check
  // inside a tool changes which refusal wins here, even if the wording stays the same.
  const Case cases[] = {
      {"query_guidance", R"({})", "event_id is required"},
      {"query_guidance", R"({"event_id":42})", "event_id is required"},
      {"query_guidance", R"([])", "event_id is required"},
      {"query_guidance", R"("evt")", "event_id is required"},
      {"record_feedback", R"({})", "feedback object is required"},
      {"record_feedback", R"(null)", "feedback object is required"},
      {"record_feedback", R"({"feedback":null})", "invalid feedback: invalid type: null, expected struct Feedback"},
      {"record_feedback", R"({"feedback":5})", "invalid feedback: invalid type: integer `5`, expected struct Feedback"},
      {"record_feedback", R"({"feedback":{}})", "invalid feedback: missing field `id`"},
      {"record_feedback", R"({"feedback":{"id":"fb","guidanceId":"g","label":"meh","createdAt":"t"}})", "invalid feedback: unknown variant `meh`, expected one of `accepted`, `wrong`, `dismissed`, `already_done`, `snoozed`"},
      {"record_feedback", R"({"feedback":{"id":"fb","guidanceId":"g","label":"wrong","createdAt":"t"}})", "invalid feedback: createdAt: input contains invalid characters"},
      {"record_feedback", R"({"feedback":{"id":"fb","guidanceId":"g","label":"wrong","createdAt":"t","reason":7}})", "invalid feedback: invalid type: integer `7`, expected a string"},
      {"record_feedback", R"({"feedback":["fb","g","wrong","t"]})", "invalid feedback: createdAt: input contains invalid characters"},
      {"record_feedback", R"({"feedback":{"id":"fb","id2":1,"guidanceId":"g","label":"wrong"}})", "invalid feedback: missing field `createdAt`"},
      {"query_memory", R"({"query":1})", "query is required"},
      {"query_memory", R"({})", "query is required"},
      {"query_reactive_memory", R"({"query":null})", "query is required"},
      {"query_reactive_memory", R"({"limit":0})", "query is required"},
      {"query_reactive_memory", R"({"query":"pool","limit":0})", "limit must be greater than zero"},
      {"query_reactive_memory", R"({"query":"pool","limit":-1})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":2.5})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":2.0})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":1e30})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":"5"})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":true})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":null})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":"pool","limit":[1]})", "limit must be a positive integer"},
      {"query_reactive_memory", R"({"query":" \t","limit":0})", "", R"({"citations":[],"memoryIds":[],"scope":"personal","emptyReason":"empty_query"})"},
      {"rule_candidates.import", R"({})", "rawExport is required"},
      {"rule_candidates.import", R"({"rawExport":[]})", "rawExport is required"},
      {"rule_candidates.list", R"({"status":"Proposed"})", "unknown status filter: Proposed"},
      {"rule_candidates.list", R"({"status":"propos\u00e9"})", "unknown status filter: proposé"},
      {"rule_candidates.approve", R"({})", "id is required"},
      {"rule_candidates.approve", R"({"reviewer":"ana"})", "id is required"},
      {"rule_candidates.approve", R"({"id":"c"})", "reviewer is required"},
      {"rule_candidates.approve", R"({"id":5,"reviewer":5})", "id is required"},
      {"rule_candidates.approve", R"({"id":"c","reviewer":" \u3000 "})", "reviewer must not be empty"},
      {"rule_candidates.approve", R"({"id":"c","reviewer":"ana maria"})", "reviewer contains disallowed characters; use [A-Za-z0-9._@-]"},
      {"rule_candidates.approve", R"({"id":"c","reviewer":"LONG129"})", "reviewer too long: 129 bytes (max 128)"},
      {"rule_candidates.reject", R"({"id":"c","reviewer":null})", "reviewer is required"},
      {"rule_candidates.reject", R"({"id":"c","reviewer":"\u00e9"})", "reviewer contains disallowed characters; use [A-Za-z0-9._@-]"},
      {"drafts.list", R"({"status":"Accepted"})", "unknown status filter: Accepted"},
      {"drafts.accept", R"({})", "draft_id is required"},
      {"drafts.accept", R"({"draft_id":"d"})", "reviewer is required"},
      {"drafts.accept", R"({"draft_id":"d","reviewer":""})", "reviewer must not be empty"},
      {"drafts.correct", R"({"draft_id":"d","reviewer":"a/b"})", "reviewer contains disallowed characters; use [A-Za-z0-9._@-]"},
      {"drafts.reject", R"({"reviewer":"ana"})", "draft_id is required"},
      {"drafts.set_do_not_share", R"({})", "draft_id is required"},
      {"drafts.set_do_not_share", R"({"value":true})", "draft_id is required"},
      {"drafts.set_do_not_share", R"({"draft_id":"d"})", "missing or non-boolean `value`"},
      {"drafts.set_do_not_share", R"({"draft_id":"d","value":"true"})", "missing or non-boolean `value`"},
      {"drafts.set_do_not_share", R"({"draft_id":"d","value":null})", "missing or non-boolean `value`"},
      {"drafts.set_do_not_share", R"({"draft_id":"d","value":1})", "missing or non-boolean `value`"},
      {"memories.approve_share", R"({})", "memory_id is required"},
      {"memories.approve_share", R"({"memory_id":"m"})", "reviewer is required"},
      {"memories.approve_share", R"({"memory_id":"m","reviewer":"a b"})", "reviewer contains disallowed characters; use [A-Za-z0-9._@-]"},
      {"observe_context", R"({})", "context is required"},
      {"observe_context", R"({"context":"c"})", "query is required"},
      {"observe_context", R"({"query":"q"})", "context is required"},
      {"observe_context", R"({"context":1,"query":1})", "context is required"},
      {"whisper_feedback", R"({})", "candidateId is required"},
      {"whisper_feedback", R"({"signalClass":"bogus","action":"bogus"})", "candidateId is required"},
      {"whisper_feedback", R"({"candidateId":"c"})", "signalClass is required"},
      {"whisper_feedback", R"({"candidateId":"c","action":"bogus"})", "signalClass is required"},
      {"whisper_feedback", R"({"candidateId":"c","signalClass":"Prior_Solution"})", "unknown signalClass: Prior_Solution"},
      {"whisper_feedback", R"({"candidateId":"c","signalClass":"bogus","action":"bogus"})", "unknown signalClass: bogus"},
      {"whisper_feedback", R"({"candidateId":"c","signalClass":"prior_solution"})", "action is required"},
      {"whisper_feedback", R"({"candidateId":"c","signalClass":"prior_solution","action":"reject"})", "unknown action: reject (expected accept|dismiss|correct)"},
      {"whisper_feedback", R"({"candidateId":"c","signalClass":"prior_solution","action":5})", "action is required"},
      {"whisper_feedback", R"({"candidateId":5,"signalClass":"prior_solution","action":"accept"})", "candidateId is required"},
      {"expand_whisper", R"({"memory_id":"m"})", "memoryId is required"},
      {"expand_whisper", R"({})", "memoryId is required"},
      {"dogfood.next_action", R"({"worktreePath":5})", "worktreePath must be a string"},
      {"dogfood.next_action", R"({"worktreePath":false})", "worktreePath must be a string"},
      {"dogfood.next_action", R"({"worktreePath":"WIDE"})", "worktreePath exceeds 2048-byte cap"},
      {"dogfood.next_action", R"([])", "", R"({"statuses":[],"repositories":[],"emptyReason":"no_sessions","truncated":false})"},
  };
  // One server run answers the whole table. The requests and the expected replies are built side
  // by side with ids from 1, so the nth output line belongs to the nth case.
  std::string input;
  std::string expected;
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    // Both placeholders expand to one byte more than the cap they test: 129 against 128 for a
    // reviewer, 2,049 against 2,048 for a worktree path. The first expansion yields lower-case
    // letters, so it cannot create a WIDE for the second one to find.
    const std::string arguments =
        replace_all(replace_all(c.arguments, "LONG129", std::string(129, 'a')), "WIDE", std::string(2049, 'a'));
    input += R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + c.tool +
             R"(","arguments":)" + arguments + "}}\n";
    if (c.refusal.empty()) {
      std::string text;
      // The tool's answer is JSON carried inside a JSON string, so its quotes must be escaped once
      // more. The writer also supplies the outer quotes, which is why the literals around `text`
      // below have none.
      json::append_string(text, c.text);
      expected += R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + text +
                  R"(,"type":"text"}]}})" + "\n";
    } else {
      // The refusal is pasted in without escaping, so a refusal in the table must not hold a
      // double quote or a backslash. The keys stand in sorted order, `error`, `id`, `jsonrpc`,
      // because the comparison is on bytes and not on parsed values.
      expected += R"({"error":{"code":-32602,"message":"invalid tool arguments: )" + c.refusal + R"("},"id":)" +
                  std::to_string(id) + R"(,"jsonrpc":"2.0"})" + "\n";
    }
  }
  const McpHome home;
  // The process reads to the end of its input and must then exit with 0; a refused call is an
  // ordinary reply and does not end the loop.
  const auto r = home.run(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Line by line, so a failure names the case.
  std::size_t at_out = 0;
  // Two cursors walk the actual and the expected text separately. If one reply has the wrong
  // length, that case fails but the following lines still pair up.
  std::size_t at_expected = 0;
  for (const auto& c : cases) {
    // The trace shows the arguments before expansion, so a failing long case prints LONG129 or
    // WIDE and not thousands of letters.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const std::size_t out_end = r.out.find('\n', at_out);
    const std::size_t expected_end = expected.find('\n', at_expected);
    // This has to stop the test: with no newline left, `out_end + 1` would wrap round to 0 and the
    // next case would be compared with the first reply again.
    ASSERT_NE(out_end, std::string::npos);
    EXPECT_EQ(r.out.substr(at_out, out_end - at_out), expected.substr(at_expected, expected_end - at_expected));
    at_out = out_end + 1;
    at_expected = expected_end + 1;
  }
  // After the last case the cursor stands just past the last newline. Equality with the size shows
  // that nothing was written beyond one line for each request.
  EXPECT_EQ(r.out.size(), at_out);
}

// The schema an agent reads and the record a tool decodes must name the same
// arguments: with the required arguments before it given, a missing one is
// the refusal, and it names that argument.
TEST(ToolArguments, EveryRequiredArgumentOfTheSchemaIsOneTheToolAsksFor) {
  // One request to send: the tool and the required argument left out of it, which the refusal has
  // to name.
  struct Call {
    std::string tool;
    std::string missing;
  };
  std::vector<Call> calls;
  std::string input;
  for (const tools::Tool& tool : tools::tool_table()) {
    // Starts empty for each tool and grows by one required argument after each request. For
    // drafts.accept the first call has no arguments and must miss `draft_id`; the second carries
    // `draft_id` and must miss `reviewer`. This works only while the schema lists required
    // arguments in the order in which the tool checks them.
    nlohmann::json given = nlohmann::json::object();
    for (const tools::Argument& argument : tool.arguments) {
      // An optional argument is neither left out on purpose nor filled in, so the calls also show
      // that a tool asks for its required arguments without the optional ones.
      if (!argument.required) continue;
      calls.push_back({std::string(tool.name), std::string(argument.name)});
      // The request copies `given` as it stands, so it must be built before the missing argument
      // is filled in below. The id is the size after the push and so starts at 1.
      input += nlohmann::json({{"id", calls.size()},
                               {"method", "tools/call"},
                               {"params", {{"name", tool.name}, {"arguments", given}}}})
                   .dump() +
               "\n";
      // A value the argument takes, for the calls after it (no tool has a
      // required argument after its object one).
      nlohmann::json& value = given[std::string(argument.name)];
      // The new entry starts as null, and a type with no branch here stays null. That does no harm
      // for the last required argument, since no later call of the same tool carries it; one in an
      // earlier position needs a valid value of its own.
      if (argument.type == "boolean") {
        value = true;
      } else if (argument.type == "string") {
        // An argument with fixed choices gets the first of them, because a made-up word could be
        // refused as unknown before the tool reaches the missing argument. The table above shows
        // this for `signalClass`, where `bogus` is refused ahead of a bad `action`.
        value = argument.choices.empty() ? std::string("x") : std::string(argument.choices.front());
      }
    }
  }
  // Guards against an empty pass: if the table or its `required` flags were lost, the loop below
  // would have little or nothing to check and would still succeed.
  ASSERT_GE(calls.size(), 25u);
  const McpHome home;
  const auto r = home.run(input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t at = 0;
  // Replies come back in request order, so they are matched to the calls by position and the id is
  // not looked at.
  for (const auto& call : calls) {
    SCOPED_TRACE(call.tool + " without " + call.missing);
    const std::size_t end = r.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const auto reply = nlohmann::json::parse(r.out.substr(at, end - at));
    at = end + 1;
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], -32602);
    const std::string words = reply["error"]["message"].get<std::string>().substr(24);  // after "invalid tool arguments: "
    // Three wordings are accepted: the plain one, the one for an object such as `feedback`, and
    // the one for a boolean such as `value`. A tool that words a missing argument differently
    // fails here even if it names the right one.
    EXPECT_TRUE(words == call.missing + " is required" || words == call.missing + " object is required" ||
                words == "missing or non-boolean `" + call.missing + "`")
        << reply.dump();
  }
}

TEST(ToolArguments, TheCatalogueReplyIsPinned) {
  // The descriptors are an interface agents read: any change to a text must
  // be deliberate, so it changes this hash too.
  const McpHome home;
  // The id is part of the reply, so the size and hash below hold for the id `list` only. Here it
  // is a string, while the calls above use numbers.
  const auto r = home.run(R"({"id":"list","method":"tools/list"})" "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two braces close the result and the reply. Checking the newline here makes it sound to cut
  // off the last byte before hashing.
  ASSERT_TRUE(r.out.ends_with("}}\n"));
  // This size counts the final newline, but the hash below leaves it out. A changed descriptor
  // text needs a new hash here and in the catalogue test, which hashes the descriptors without the
  // reply around them.
  EXPECT_EQ(r.out.size(), 9611u);
  EXPECT_EQ(sha256_hex(r.out.substr(0, r.out.size() - 1)),
            "dc2d65b7532fb7093b69d018b4ca61ca5fec13a58a22163e31778d18a6386310");
}

}  // namespace
}  // namespace dadid::daemon::mcp
