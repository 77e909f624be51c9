/*
 * Tests decoding of a whole chat request body: required, repeated and unknown keys, number ranges,
 * string enums, the positional array form, text encoding and nesting depth. The tables compare
 * message(), the error text without its position, while outcome() also gives line and column. Many
 * bodies come from with(), which adds members to a request that is otherwise accepted.
 */
#include "slm/api/tests/records_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx_slm::api {
namespace {

using testing::message;
using testing::outcome;
using testing::with;

struct BodyCase {
  std::string body;
  std::string expected;  // "ok" or the reader's message
};

// Takes complete bodies. EXPECT_EQ lets the loop go on after a mismatch, so one run reports all
// the failing bodies.
void expect_all_bodies(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(message(c.body), c.expected) << c.body;
}

// The body starts and ends with a space, so white space around the value is accepted as well.
TEST(ChatRequest, MinimalBodyLeavesEveryOtherFieldAbsent) {
  auto r = decode_chat_request(R"( {"model":"qwen3-0.6b","messages":[]} )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model, "qwen3-0.6b");
  EXPECT_TRUE(r->messages.empty());
  // These are presence checks: a field that held false or 0 would fail here too.
  EXPECT_FALSE(r->stream || r->temperature || r->top_p || r->max_tokens || r->max_completion_tokens || r->seed ||
               r->metadata || r->tools || r->tool_choice || r->stop || r->logit_bias || r->n);
}

// The keys come in another order than the positional form uses. 4294967295 is the largest 32-bit
// unsigned value and must arrive unchanged.
TEST(ChatRequest, ReadsTheFieldsTheRouteUses) {
  auto r = decode_chat_request(
      R"({"messages":[{"role":"user","content":"hi"}],"model":"default","stream":true,"temperature":3,)"
      R"("top_p":0.5,"max_completion_tokens":4294967295,"max_tokens":0,"seed":-1})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(message_role(r->messages[0]), "user");
  EXPECT_EQ(message_text(r->messages[0]), "hi");
  EXPECT_EQ(r->model, "default");
  EXPECT_EQ(r->stream, true);
  EXPECT_EQ(r->temperature, 3.0f);
  EXPECT_EQ(r->top_p, 0.5f);
  EXPECT_EQ(r->max_completion_tokens, 4294967295u);
  // An absent optional never equals a value, so this shows that an explicit 0 is kept and not
  // taken for a missing limit.
  EXPECT_EQ(r->max_tokens, 0u);
  EXPECT_EQ(r->seed, -1);
}

// With both required fields missing, messages is named first. Keys are case-sensitive, so "Model"
// counts as unknown and does not clash with "model". A known key may not repeat, even after a
// null, while an unknown one may. The value of an unknown key still has to be valid JSON.
TEST(ChatRequest, KeyedFormRules) {
  expect_all_bodies({
      {"{}", "missing field `messages`"},
      {R"({"messages":[]})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"model":"m","messages":[],"Model":"x"})", "ok"},
      {R"({"model":"m","messages":[],"model":"m"})", "duplicate field `model`"},
      {with(R"("stop":null,"stop":"x")"), "duplicate field `stop`"},
      {with(R"("unknown":{"a":[1,{"b":null}]},"unknown":2)"), "ok"},
      {with(R"("unknown":[1,)"), "expected value"},
      {R"({"model":"m","messages":[],"unknown":[1)", "EOF while parsing a list"},
      {R"({"model":null,"messages":[]})", "invalid type: null, expected a string"},
      {R"({"model":"m","messages":null})", "invalid type: null, expected a sequence"},
      {R"({"model":"m","messages":{}})", "invalid type: map, expected a sequence"},
  });
}

// A number with a fraction or exponent is floating point even when whole, so 1e2 is refused for an
// integer field as 100.0. An integer up to 64 unsigned bits is reported as an integer, so 2^63 is
// out of range for i64, but 2^64 is already read as floating point. 1e300 still fits a double,
// while 1e400 does not.
TEST(ChatRequest, NumbersKeepTheirWidths) {
  expect_all_bodies({
      {with(R"("n":1.0)"), "invalid type: floating point `1.0`, expected u8"},
      {with(R"("n":256)"), "invalid value: integer `256`, expected u8"},
      {with(R"("n":-1)"), "invalid value: integer `-1`, expected u8"},
      {with(R"("n":255)"), "ok"},
      {with(R"("top_logprobs":1e2)"), "invalid type: floating point `100.0`, expected u8"},
      {with(R"("seed":-1)"), "ok"},
      {with(R"("seed":9223372036854775807)"), "ok"},
      {with(R"("seed":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {with(R"("seed":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {with(R"("max_tokens":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("temperature":3)"), "ok"},
      {with(R"("temperature":"3")"), "invalid type: string \"3\", expected f32"},
      {with(R"("frequency_penalty":-2.5e0,"presence_penalty":1e300)"), "ok"},
      {with(R"("temperature":1e400)"), "number out of range"},
      {with(R"("stream":1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("user":7)"), "invalid type: integer `7`, expected a string"},
  });
}

// Names must match in case. The object form needs exactly one key, and its value must be null: {}
// is refused.
TEST(ChatRequest, StringEnumsTakeWireStringsOrOneKeyObjects) {
  expect_all_bodies({
      {with(R"("reasoning_effort":"HIGH")"),
       "unknown variant `HIGH`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`"},
      {with(R"("reasoning_effort":{"xhigh":null})"), "ok"},
      {with(R"("reasoning_effort":{"xhigh":{}})"), "invalid type: map, expected null (unit variant)"},
      {with(R"("reasoning_effort":{"high":null,"low":null})"), "expected enum ReasoningEffort as an object with exactly one key"},
      {with(R"("reasoning_effort":4)"), "invalid type: integer `4`, expected enum ReasoningEffort"},
      {with(R"("service_tier":"flex","verbosity":"low","modalities":["text","audio"])"), "ok"},
      {with(R"("modalities":["video"])"), "unknown variant `video`, expected one of `text`, `audio`"},
  });
  auto r = decode_chat_request(with(R"("reasoning_effort":{"xhigh":null})"));
  ASSERT_TRUE(r);
  // The object form must give the same enumerator as the plain string would.
  EXPECT_EQ(r->reasoning_effort, ReasoningEffort::kXhigh);
}

// Unlike the request's own fields, keys inside this map may repeat: "50256" is first -100 and ends
// as 5. 128 and -129 lie one step outside the i8 range of -128 to 127.
TEST(ChatRequest, LogitBiasKeepsTheLaterOfARepeatedKey) {
  auto r = decode_chat_request(with(R"("logit_bias":{"50256":-100,"x y":7,"50256":5})"));
  ASSERT_TRUE(r) << r.error().text();
  const std::map<std::string, std::int8_t> expected{{"50256", 5}, {"x y", 7}};
  EXPECT_EQ(r->logit_bias, expected);
  EXPECT_EQ(message(with(R"("logit_bias":{"1":128})")), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(message(with(R"("logit_bias":{"1":-129})")), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(message(with(R"("logit_bias":[])")), "invalid type: sequence, expected a map");
}

// An array is accepted and kept as it came, so metadata is not limited to objects. A null leaves
// the optional empty and does not store a JSON null.
TEST(ChatRequest, MetadataIsHeldWholeAndNullIsAbsent) {
  auto absent = decode_chat_request(with(R"("metadata":null)"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->metadata);
  auto held = decode_chat_request(with(R"("metadata":[1,"a"])"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->metadata, nlohmann::json::parse(R"([1,"a"])"));
}

// Writes messages and model as the first two elements and fills up with nulls, which is why the
// loop starts at 2. Pass at least 2.
std::string positional(int elements) {
  std::string body = R"([[{"role":"user","content":"hi"}],"qwen3-0.6b")";
  for (int i = 2; i < elements; ++i) body += ",null";
  return body + "]";
}

TEST(ChatRequest, PositionalFormHoldsExactly34Elements) {
  auto r = decode_chat_request(positional(34));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model, "qwen3-0.6b");
  EXPECT_EQ(r->messages.size(), 1u);
  EXPECT_FALSE(r->stream);
  // The text up to the model is 46 characters and each ",null" adds 5. With 33 elements that is 46
  // + 31 * 5 = 201, so column 202 is the closing bracket.
  EXPECT_EQ(outcome(positional(33)),
            "invalid length 33, expected struct CreateChatCompletionRequest with 34 elements at line 1 column 202");
  // Here 34 elements end at 46 + 32 * 5 = 206, so the error falls on the comma in column 207,
  // where the array should have closed.
  EXPECT_EQ(outcome(positional(35)), "trailing characters at line 1 column 207");
  EXPECT_EQ(message("[]"), "invalid length 0, expected struct CreateChatCompletionRequest with 34 elements");
}

TEST(ChatRequest, BodyIsOneValueAndNothingElse) {
  expect_all_bodies({
      {"null", "invalid type: null, expected struct CreateChatCompletionRequest"},
      {"12", "invalid type: integer `12`, expected struct CreateChatCompletionRequest"},
      {"\"x\"", "invalid type: string \"x\", expected struct CreateChatCompletionRequest"},
      {"", "EOF while parsing a value"},
      {with("") + " x", "trailing characters"},
      {with("") + "\n\t ", "ok"},
  });
  // The column depends on the length of the body that with() builds, so a change to that text
  // moves it.
  EXPECT_EQ(outcome(with("") + "}"), "trailing characters at line 1 column 37");
}

TEST(ChatRequest, TextIsNeverAltered) {
  // Invalid UTF-8 and lone surrogates are refused, never replaced.
  expect_all_bodies({
      {with("\"user\":\"a\xff\""), "invalid UTF-8 in string"},
      {with(R"("user":"\ud800")"), "lone leading surrogate in hex escape"},
      {with(R"("user":"\udc00x")"), "lone trailing surrogate in hex escape"},
      {with(R"("user":"\ud83d\ude00 \u00e9")"), "ok"},
  });
  auto r = decode_chat_request(with(R"("user":"\ud83d\ude00 \u00e9")"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user, "\xF0\x9F\x98\x80 \xC3\xA9");
}

// nested(2) gives "[[]]", so the argument is the number of array levels.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ChatRequest, NestingIsLimitedWhereValuesAreRead) {
  // The request object is level one, so metadata may add 126 levels.
  EXPECT_EQ(message(with("\"metadata\":" + nested(126))), "ok");
  // One level for the request plus 127 makes 128, the first depth that is refused.
  EXPECT_EQ(message(with("\"metadata\":" + nested(127))), "recursion limit exceeded");
  // A message member is buffered: message object (3) plus its value.
  EXPECT_EQ(message(testing::with_message(R"({"role":"user","content":"x","extra":)" + nested(124) + "}")), "ok");
  // Request, messages array and message object take three levels, so 124 more reach the allowed
  // 127 and 125 go one too far.
  EXPECT_EQ(message(testing::with_message(R"({"role":"user","content":"x","extra":)" + nested(125) + "}")),
            "recursion limit exceeded");
}

// About a million levels (2^20) under an unknown request key must pass, which a skip that recursed
// once per level could not do without a very deep stack. Under metadata, tool_choice or an extra
// key of a message the value is read, so there the depth limit applies.
TEST(ChatRequest, DeepValuesUnderUnknownKeysAreSkippedFlat) {
  const std::string deep = nested(1 << 20);
  EXPECT_EQ(message(with("\"unknown\":" + deep)), "ok");
  EXPECT_EQ(message(with("\"metadata\":" + deep)), "recursion limit exceeded");
  EXPECT_EQ(message(testing::with_message(R"({"role":"user","content":"x","extra":)" + deep + "}")),
            "recursion limit exceeded");
  EXPECT_EQ(message(with("\"tool_choice\":" + deep)), "recursion limit exceeded");
}

}  // namespace
}  // namespace qx_slm::api
