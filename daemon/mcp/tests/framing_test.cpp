// The stdio server through the built binary: each input in, the exact bytes
// out, and what standard error says.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "daemon/base/paths.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "mcp_process.hpp"
#include "seed.hpp"

namespace dadid::daemon::mcp {
namespace {

using testfix::McpHome;

// Feeds whole inputs to a fresh server process for each run and compares standard output byte for
// byte, along with the exit status and telling phrases on standard error. The suite shares one
// home directory, so the ledger is created and migrated once and rows written by one test stay
// there for the next. Expected output is put together from this constant and the small builders
// after it, as one reply line per answered request. Replies come out with their keys sorted, so
// "error" stands before "id" and "id" before "jsonrpc", and the expected strings must follow that
// order.
const std::string kInitReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"daziv-ivozer","version":")" + std::string(kDaemonVersion) + R"("}}})"
    "\n";

// `id` is pasted in as raw JSON text, so a string id has to bring its own quotes:
// not_found("\"abc\"", "x") ends in "id":"abc", while not_found("7", "x") ends in "id":7. `method`
// goes inside quotes unescaped.
std::string not_found(const std::string& id, const std::string& method) {
  return R"({"error":{"code":-32601,"message":"method not found: )" + method + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})" + "\n";
}
// The general form of not_found for the other codes, with the same raw `id`. The message is not
// escaped, so it must hold no quote, backslash or control character, or the expected line would
// stop being the JSON the server writes.
std::string error_reply(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})" + "\n";
}
// Both arguments are raw JSON text. `params` must stay on one line, because a line feed inside it
// would split the request into two.
std::string framed_call(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}\n";
}

class FramingTest : public ::testing::Test {
 protected:
  // Running with empty input makes the server start, meet the end of its input at once and leave
  // with status 0. Doing this here keeps first-start work out of the individual tests.
  static void SetUpTestSuite() {
    home_ = new McpHome();
    // The first start creates and migrates the ledger.
    const auto r = home_->run("");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The suite owns the home through a raw static pointer, so it is deleted here by hand, and the
  // pointer is cleared so that nothing is left dangling.
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static McpHome* home_;
};
McpHome* FramingTest::home_ = nullptr;

TEST_F(FramingTest, EachInputGivesExactlyTheseBytes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // 200 opening brackets go past the parser's depth limit. The expected error names column 128, so
  // parsing stops long before the closing half is reached.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The columns in the parse errors can be counted from the inputs. The first object of the
  // two-object line is 30 characters long, so the trailing text starts at column 31, and the
  // unterminated object ends after its 8th character. Where a case holds several lines, its output
  // is the replies joined in input order, with nothing for notifications and blank lines.
  const Case cases[] = {
      {"initialize whatever the version asked",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
       "\n",
       kInitReply},
      {"initialize twice, and before anything else",
       R"({"id":1,"method":"initialize"})"
       "\n"
       R"({"id":1,"method":"initialize"})"
       "\n",
       kInitReply + kInitReply},
      {"a notification is silent", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", ""},
      {"a notification of an unknown method is silent too", R"({"method":"nope"})" "\n", ""},
      {"string id", R"({"id":"abc","method":"x"})" "\n", not_found(R"("abc")", "x")},
      {"number id", R"({"id":7,"method":"x"})" "\n", not_found("7", "x")},
      {"negative and fractional ids", R"({"id":-3,"method":"x"})" "\n" R"({"id":1.5,"method":"x"})" "\n",
       not_found("-3", "x") + not_found("1.5", "x")},
      {"null id is answered with null", R"({"id":null,"method":"x"})" "\n", not_found("null", "x")},
      {"object id comes back with its keys sorted", R"({"id":{"z":[1,true],"a":"b"},"method":"x"})" "\n",
       not_found(R"({"a":"b","z":[1,true]})", "x")},
      {"blank and white-space lines are skipped", "\n   \t \n\r\n\xe3\x80\x80\n", ""},
      {"CRLF line", "{\"id\":1,\"method\":\"initialize\"}\r\n", kInitReply},
      {"surrounding Unicode white space", "\xe3\x80\x80 {\"id\":1,\"method\":\"initialize\"} \xc2\xa0\n", kInitReply},
      {"unterminated last line", R"({"id":1,"method":"initialize"})", kInitReply},
      {"unterminated last line ending in CR", "{\"id\":1,\"method\":\"initialize\"}\r", kInitReply},
      {"two objects on one line are one parse error", R"({"id":1,"method":"initialize"}{"id":2,"method":"x"})" "\n",
       error_reply("null", -32700, "parse error: trailing characters at line 1 column 31")},
      {"unterminated object", R"({"id":1,)" "\n",
       error_reply("null", -32700, "parse error: EOF while parsing an object at line 1 column 8")},
      {"a batch has no method", R"([{"id":1,"method":"initialize"}])" "\n", not_found("null", "")},
      {"a bare number has no method", "5\n", not_found("null", "")},
      {"numeric method", R"({"id":2,"method":5})" "\n", not_found("2", "")},
      {"ping is not served", R"({"id":3,"method":"ping"})" "\n", not_found("3", "ping")},
      {"method names are case-sensitive", R"({"id":3,"method":"Initialize"})" "\n", not_found("3", "Initialize")},
      {"tools/call with a numeric name", framed_call("4", R"({"name":5})"),
       error_reply("4", -32602, "tools/call requires `name`")},
      {"tools/call without params", R"({"id":4,"method":"tools/call"})" "\n",
       error_reply("4", -32602, "tools/call requires `name`")},
      {"tools/call with array params", framed_call("4", R"([{"name":"query_guidance"}])"),
       error_reply("4", -32602, "tools/call requires `name`")},
      {"tools/call of an unknown tool", framed_call("5", R"({"name":"nope"})"), error_reply("5", -32601, "unknown tool: nope")},
      {"tool names are case-sensitive", framed_call("5", R"({"name":"Query_Guidance"})"),
       error_reply("5", -32601, "unknown tool: Query_Guidance")},
      {"no arguments: the tool sees an empty object", framed_call("6", R"({"name":"query_guidance"})"),
       error_reply("6", -32602, "invalid tool arguments: event_id is required")},
      {"null arguments reach the tool", framed_call("6", R"({"name":"record_feedback","arguments":null})"),
       error_reply("6", -32602, "invalid tool arguments: feedback object is required")},
      {"a successful call wraps the result as text",
       framed_call("7", R"({"name":"query_guidance","arguments":{"event_id":"evt-none"}})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"
       "\n"},
      {"a record result keeps its own field order",
       framed_call("8", R"({"name":"dogfood.next_action","arguments":{"worktreePath":"/w/none/"}})"),
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"{\"statuses\":[],\"repositories\":[],)"
       R"(\"emptyReason\":\"no_matching_scope\",\"truncated\":false}","type":"text"}]}})"
       "\n"},
      {"a tool that needs a workspace says so",
       framed_call("9", R"({"name":"memories.approve_share","arguments":{"memory_id":"m1","reviewer":"ann"}})"),
       error_reply("9", -32603,
                   "tool failed: unsupported memory operation: memories.approve_share requires a connected workspace; "
                   "none is configured")},
      {"a too-deep line is a parse error and the server goes on",
       deep + "\n" + R"({"id":1,"method":"initialize"})" "\n",
       error_reply("null", -32700, "parse error: recursion limit exceeded at line 1 column 128") + kInitReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own process, so a parse error or an initialize in one case cannot affect
    // the next. The ledger is what they share, which is why the tool cases ask for an event and a
    // worktree that no test here seeds.
    const auto r = home_->run(c.in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // This log line tells an orderly end at the end of input from any other way out.
    EXPECT_NE(r.err.find("MCP server exiting (stdin closed)"), std::string::npos) << r.err;
    // Standard output carries replies and nothing else.
    std::size_t start = 0;
    while (start < r.out.size()) {
      const std::size_t nl = r.out.find('\n', start);
      // This has to be fatal. With no line feed found, nl is npos, nl + 1 wraps to 0, and the loop
      // would start over from the beginning without end.
      ASSERT_NE(nl, std::string::npos) << "reply without its line feed";
      const auto reply = nlohmann::json::parse(r.out.substr(start, nl - start));
      EXPECT_EQ(reply.at("jsonrpc"), "2.0");
      EXPECT_TRUE(reply.contains("id"));
      // Comparing the two booleans for inequality demands exactly one of the members: a reply with
      // both or with neither fails.
      EXPECT_NE(reply.contains("result"), reply.contains("error"));
      start = nl + 1;
    }
  }
}

// Lines past 16 MiB are refused one by one, whether a line feed ends them
// or the input does, and the lines after them are served.
TEST_F(FramingTest, AnOverLongLineIsAParseErrorAndTheServerReadsOn) {
  // 16 * 1024 * 1024 is 16777216, the number written out in the refusal message, so the two must
  // change together.
  constexpr std::size_t kMax = 16 * 1024 * 1024;
  // An initialize request padded to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    const std::string head = R"({"id":1,"method":"initialize","pad":")";
    // The 2 stands for the closing quote and brace. The head is 37 bytes, so padded(16777216)
    // holds 16777177 x's. A size below 39 would wrap the unsigned subtraction around.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string init = R"({"id":1,"method":"initialize"})" "\n";
  const std::string refused = error_reply("null", -32700, "parse error: line exceeds 16777216 bytes");
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The limit counts the line without its ending: kMax bytes followed by CR LF are still served. A
  // refused line gets a single reply however long it is, 40 MiB included, so its remainder is not
  // read as further lines. The last case is nothing but spaces and is refused all the same, so the
  // length rule wins over the skipping of blank lines.
  const Case cases[] = {
      {"the longest line is served", padded(kMax) + "\n" + init, kInitReply + kInitReply},
      {"and with CRLF", padded(kMax) + "\r\n" + init, kInitReply + kInitReply},
      {"one byte more is refused", padded(kMax + 1) + "\n" + init, refused + kInitReply},
      {"a long line is skipped to its end", padded(40 * 1024 * 1024) + "\n" + init + padded(kMax + 7) + "\n" + init,
       refused + kInitReply + refused + kInitReply},
      {"without a line feed the input's end ends it", init + padded(kMax + 1), kInitReply + refused},
      {"far past the limit without a line feed", init + std::string(48 * 1024 * 1024, ' '), kInitReply + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = home_->run(c.in);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    // Cutting the output at 4096 bytes keeps a failure from printing megabytes. A longer output
    // still fails, since the expected text is just a few short replies.
    EXPECT_EQ(r.out.size() < 4096 ? r.out : r.out.substr(0, 4096), c.out);
    EXPECT_NE(r.err.find("MCP server exiting (stdin closed)"), std::string::npos);
  }
  // A run with nothing but the refused line, to see that the refusal is logged on standard error
  // as well as answered.
  const auto r = home_->run(padded(kMax + 1) + "\n");
  EXPECT_NE(r.err.find("MCP parse error error=line exceeds 16777216 bytes"), std::string::npos) << r.err;
}

TEST_F(FramingTest, ParseErrorsAreLoggedAndBlankLinesAreNot) {
  auto r = home_->run("{\"id\":1,\n");
  EXPECT_NE(r.err.find("MCP parse error"), std::string::npos) << r.err;
  // `r` now holds the second process alone, so the log line from the first run cannot leak into
  // the checks that follow.
  r = home_->run("\n \t \n\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("MCP parse error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
}

TEST_F(FramingTest, ToolsListSendsTheEighteenDescriptorsBeforeOrAfterInitialize) {
  // The list is asked for before and after initialize, and the first request carries a cursor,
  // which must not change the answer.
  const auto r = home_->run(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})" "\n"
                            R"({"id":2,"method":"initialize"})" "\n"
                            R"({"id":3,"method":"tools/list"})" "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Up to the first line feed is the reply to id 1, which was sent before any initialize.
  const auto first = r.out.substr(0, r.out.find('\n'));
  const auto reply = nlohmann::json::parse(first);
  const auto& tools = reply.at("result").at("tools");
  ASSERT_EQ(tools.size(), 18u);
  // The first and last names, together with the count, pin both ends of the list's order.
  EXPECT_EQ(tools.front().at("name"), "dogfood.next_action");
  EXPECT_EQ(tools.back().at("name"), "expand_whisper");
  // The same bytes for the same request, whenever it comes.
  const auto last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  // The ids 1 and 3 differ, so both lines are compared from the "jsonrpc" member onwards. `last`
  // was cut with its line feed still on and `first` without, hence the added "\n".
  EXPECT_EQ(last.substr(last.find(",\"jsonrpc\"")), first.substr(first.find(",\"jsonrpc\"")) + "\n");
}

// The byte 0xFF cannot occur in UTF-8. Unlike a parse error, which is answered and read past, this
// ends the process: the reply to id 1 is already out, id 3 gets none, and the orderly exit line is
// missing from the log.
TEST_F(FramingTest, InvalidUtf8EndsTheServerWithAnIoErrorAfterTheEarlierReplies) {
  const auto r = home_->run(R"({"id":1,"method":"initialize"})" "\n" "{\"id\":2,\"method\":\"\xff\"}\n"
                            R"({"id":3,"method":"initialize"})" "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kInitReply);
  EXPECT_NE(r.err.find("daziv-ivozer: io error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("MCP server exiting"), std::string::npos) << r.err;
}

TEST_F(FramingTest, AClosedStandardOutputEndsTheServerWithStatusOne) {
  // One valid request is sent so that the server has a reply to write and meets the closed pipe.
  // The arguments and environment are the ones McpHome::run uses; just the output end differs.
  const auto r = testing::run_with_unwritable_stdout(testing::StdoutSink::ClosedPipe, testing::bin_path("daziv-ivozer"),
                                                     home_->args(), home_->env(),
                                                     R"({"id":1,"method":"initialize"})" "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("daziv-ivozer: io error: "), std::string::npos) << r.err;
}

TEST_F(FramingTest, AToolCalledAsANotificationRunsButAnswersNothing) {
  {
    // The guidance card has to exist first, because feedback refers to it by foreign key. The
    // inner block closes this pool before the server opens the same ledger.
    auto pool = store::open_ledger(home_->home().ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    testfix::seed_guidance(*pool, "evt-notify", {"g-notify"});
  }
  const auto r = home_->run(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"record_feedback","arguments":{"feedback":)"
      R"({"id":"fb-notify","guidanceId":"g-notify","label":"accepted","createdAt":"2026-03-01T10:00:01.000Z"}}}})"
      "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The server has ended by now, so the ledger is opened afresh to read what it left. With no
  // reply to look at, the feedback row and its audit row are the proof that the call ran.
  auto pool = store::open_ledger(home_->home().ledger());
  ASSERT_TRUE(pool.has_value());
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(store::testutil::query_int(**conn, "SELECT COUNT(*) FROM feedback WHERE id = 'fb-notify'"), 1);
  EXPECT_EQ(store::testutil::query_int(**conn, "SELECT COUNT(*) FROM audit WHERE target_id = 'fb-notify'"), 1);
}

}  // namespace
}  // namespace dadid::daemon::mcp
