/*
 * Tests the answers to a chat request: the complete response, the chunks of a stream and the
 * larger record shapes. Most tests compare the written JSON byte for byte, which also fixes the
 * key order and whether an absent member is written as null or left out. Ids are random, so they
 * are replaced before such a comparison and have a test of their own.
 */
#include "slm/api/chat_response.hpp"

#include <dadid_json/record.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace qx_slm::api {
namespace {

namespace json = dadid::json;
using namespace std::chrono_literals;

// The answer with its random id replaced, so the rest can be pinned.
std::string written_without_id(ChatCompletion c) {
  // The answer is taken by value, so the caller's copy keeps its id.
  c.id = "ID";
  return json::write(c);
}

// A fixed time makes the bytes repeatable. Empty content is still written as "", and zero counts
// are written too, while members without a value, such as a refusal, are left out.
TEST(ChatResponse, WholeAnswerBytes) {
  const auto at = std::chrono::system_clock::time_point(1700000000s);
  EXPECT_EQ(written_without_id(chat::build_completion_response("qwen3-0.6b", "Hi", 5, 2, at)),
            R"({"id":"ID","choices":[{"index":0,"message":{"content":"Hi","role":"assistant"},"finish_reason":"stop"}],)"
            R"("created":1700000000,"model":"qwen3-0.6b","object":"chat.completion",)"
            R"("usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
  EXPECT_EQ(written_without_id(chat::build_completion_response("m", "", 0, 0, at)),
            R"({"id":"ID","choices":[{"index":0,"message":{"content":"","role":"assistant"},"finish_reason":"stop"}],)"
            R"("created":1700000000,"model":"m","object":"chat.completion",)"
            R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})");
}

TEST(ChatResponse, ContentIsEscapedOnlyWhereJsonNeedsIt) {
  const auto at = std::chrono::system_clock::time_point(1s);
  const std::string text = written_without_id(chat::build_completion_response("m", "a\n\"b\" \xC3\xA9t\xC3\xA9 \\ \x01", 1, 1, at));
  EXPECT_NE(text.find(R"("content":"a\n\"b\" )" "\xC3\xA9t\xC3\xA9" R"( \\ \u0001")"), std::string::npos) << text;
}

TEST(ChatResponse, IdsAreFreshVersion4Uuids) {
  const std::regex shape("chatcmpl-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = chat::build_completion_response("m", "x", 1, 1).id;
    // The prefix "chatcmpl-" has 9 characters and the UUID 36, together 45. The assertion also
    // guards the index below.
    ASSERT_EQ(id.size(), 45u);
    // The version digit follows the prefix, eight digits, a dash, four digits and a dash: 9 + 8 +
    // 1 + 4 + 1 = 23.
    EXPECT_EQ(id[23], '4');
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ChatResponse, CreatedIsWholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(chat::build_completion_response("m", "x", 1, 1, system_clock::time_point(-5s)).created, 0u);
  // Times before the epoch give 0 and do not wrap to a large unsigned number.
  EXPECT_EQ(chat::unix_seconds(system_clock::time_point(-1ms)), 0u);
  EXPECT_EQ(chat::unix_seconds(system_clock::time_point(1999ms)), 1u);
  // The count is 32 bits wide, so 2^32 + 5 seconds comes out as 5.
  EXPECT_EQ(chat::unix_seconds(system_clock::time_point(std::chrono::seconds(0x1'0000'0005LL))), 5u);
  // Without a time argument the answer takes the current time.
  const auto now = chat::build_completion_response("m", "x", 1, 1).created;
  EXPECT_GT(now, 1700000000u);
}

// The sum 0xFFFFFFF0 + 0x20 is 0x100000010, which would wrap to 0x10 in 32 bits; the total has to
// stay at the maximum instead.
TEST(ChatResponse, TotalTokensStopsAtTheLargest32BitValue) {
  const auto c = chat::build_completion_response("m", "x", 0xFFFFFFF0u, 0x20u);
  EXPECT_EQ(c.usage->total_tokens, 0xFFFFFFFFu);
}

// Covers the three kinds of chunk in a stream: the role, a piece of text and the end. Unlike the
// complete answer, a chunk writes its absent members as null. The exception is finish_reason,
// which is left out until it has a value.
TEST(ChatResponse, ChunkBytes) {
  ChatCompletionChunkDelta role;
  role.role = Role::kAssistant;
  EXPECT_EQ(json::write(chat::stream_chunk("chatcmpl-x", 7, "qwen3-0.6b", role, std::nullopt)),
            R"({"id":"chatcmpl-x","choices":[{"index":0,"delta":{"content":null,"function_call":null,)"
            R"("tool_calls":null,"role":"assistant","refusal":null}}],"created":7,"model":"qwen3-0.6b",)"
            R"("service_tier":null,"system_fingerprint":null,"object":"chat.completion.chunk","usage":null})");
  ChatCompletionChunkDelta text;
  text.content = "he said \"hi\"\n";
  EXPECT_EQ(json::write(chat::stream_chunk("chatcmpl-x", 7, "qwen3-0.6b", text, std::nullopt)),
            R"({"id":"chatcmpl-x","choices":[{"index":0,"delta":{"content":"he said \"hi\"\n","function_call":null,)"
            R"("tool_calls":null,"role":null,"refusal":null}}],"created":7,"model":"qwen3-0.6b",)"
            R"("service_tier":null,"system_fingerprint":null,"object":"chat.completion.chunk","usage":null})");
  // The last chunk has an empty delta, whose members are all null, and carries the reason for
  // stopping.
  EXPECT_EQ(json::write(chat::stream_chunk("chatcmpl-x", 7, "qwen3-0.6b", {}, FinishReason::kStop)),
            R"({"id":"chatcmpl-x","choices":[{"index":0,"delta":{"content":null,"function_call":null,)"
            R"("tool_calls":null,"role":null,"refusal":null},"finish_reason":"stop"}],"created":7,"model":"qwen3-0.6b",)"
            R"("service_tier":null,"system_fingerprint":null,"object":"chat.completion.chunk","usage":null})");
}

// The writer of content pieces gives the generic chunk's bytes for any
// content, also around ids and model names that need escaping.
TEST(ChatResponse, ContentChunkWriterMatchesTheChunkBytes) {
  // The last pair puts the text of an empty content member into the id and the model, so a writer
  // that confused them with the real place for the content would fail.
  const std::pair<std::string, std::string> heads[] = {
      {"chatcmpl-x", "qwen3-0.6b"}, {"", ""}, {"id \"content\":\"\"", "m\"content\":\"\"\n\\"}};
  // Covers empty, escaped, multi-byte, invalid UTF-8 and long content. The explicit length 12
  // keeps the text after the embedded null character, where a plain literal would end.
  const std::string contents[] = {"",
                                  "tok ",
                                  "he said \"hi\"\n",
                                  "\"content\":\"\"",
                                  "back\\slash / tab\t cr\r",
                                  std::string("nul\0 and \x01\x1f\x7f", 12),
                                  "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                  "\xFF\xFE broken \xC3",
                                  std::string(5000, 'z')};
  for (const auto& [id, model] : heads) {
    // One writer serves all the contents in turn, so a piece that leaked into the next chunk would
    // show up.
    const chat::ContentChunkWriter writer(id, 1700000000, model);
    for (const auto& content : contents) {
      ChatCompletionChunkDelta d;
      d.content = content;
      // The text put in first shows that append adds to the string and does not replace it.
      std::string out = "before|";
      writer.append(out, content);
      EXPECT_EQ(out, "before|" + json::write(chat::stream_chunk(id, 1700000000, model, d, std::nullopt)))
          << id << " / " << model << " / " << content;
    }
  }
}

TEST(ChatResponse, FullShapesKeepTheirKeyOrderAndNullRules) {
  ChatCompletionReplyMessage m;
  m.content = "c";
  // Each alternative writes its own type tag, and its payload goes under "function" or
  // "custom_tool".
  m.tool_calls = std::vector<ChatCompletionMessageToolCalls>{
      {ChatCompletionMessageToolCall{"t1", FunctionCall{"f", "{}"}}},
      {ChatCompletionMessageCustomToolCall{"t2", CustomTool{"n", "i"}}}};
  m.annotations = std::vector<ReplyAnnotation>{{"url_citation", CitedUrl{3, 1, "T", "u"}}};
  m.function_call = FunctionCall{"g", ""};
  m.audio = ReplyAudio{"a", 9, "d", "t"};
  EXPECT_EQ(json::write(m),
            R"({"content":"c","tool_calls":[{"type":"function","id":"t1","function":{"name":"f","arguments":"{}"}},)"
            R"({"type":"custom","id":"t2","custom_tool":{"name":"n","input":"i"}}],)"
            R"("annotations":[{"type":"url_citation","url_citation":{"end_index":3,"start_index":1,"title":"T","url":"u"}}],)"
            R"("role":"assistant","function_call":{"name":"g","arguments":""},)"
            R"("audio":{"id":"a","expires_at":9,"data":"d","transcript":"t"}})");

  // Once a details record is present, its unset counts are written as null; a usage without
  // details leaves out the whole record.
  CompletionUsage u{1, 2, 3, PromptTokenCounts{std::nullopt, 4}, CompletionTokenCounts{}};
  EXPECT_EQ(json::write(u),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
            R"("prompt_tokens_details":{"audio_tokens":null,"cached_tokens":4},)"
            R"("completion_tokens_details":{"accepted_prediction_tokens":null,"audio_tokens":null,)"
            R"("reasoning_tokens":null,"rejected_prediction_tokens":null}})");

  ChoiceLogprobs lp;
  // Both log probabilities are exact binary fractions, so their decimal text is short and stable.
  // The bytes are null when absent and otherwise a list of numbers, with 98 for "b".
  lp.content = std::vector<TokenLogprob>{{"a", -0.5f, std::nullopt, {TopTokenLogprob{"b", -1.25f, std::vector<std::uint8_t>{98}}}}};
  EXPECT_EQ(json::write(lp),
            R"({"content":[{"token":"a","logprob":-0.5,"bytes":null,"top_logprobs":[{"token":"b","logprob":-1.25,"bytes":[98]}]}],)"
            R"("refusal":null})");

  ChatCompletionChunkDelta d;
  // Two rules meet in this delta: a function delta leaves out absent members, so an empty one is
  // {}, while a tool call delta writes them as null.
  d.function_call = FunctionCallDelta{};
  d.tool_calls = std::vector<ToolCallDelta>{{0, std::nullopt, std::nullopt, std::nullopt},
                                            {1, "id", ToolCallType::kFunction, FunctionCallDelta{"n", std::nullopt}}};
  EXPECT_EQ(json::write(d),
            R"({"content":null,"function_call":{},"tool_calls":[{"index":0,"id":null,"type":null,"function":null},)"
            R"({"index":1,"id":"id","type":"function","function":{"name":"n"}}],"role":null,"refusal":null})");
}

}  // namespace
}  // namespace qx_slm::api
