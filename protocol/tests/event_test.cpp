/*
 * Pins down the JSON form of DadidEvent: what the reader accepts, the message it gives on refusal,
 * and the bytes the writer returns. Most tests wrap a small metadata object in an otherwise fixed
 * event, read it, then compare the rewritten text or the error message. Comparing whole strings
 * works because the writer uses a fixed member order and sorts metadata keys by byte value.
 * Metadata gets the closest look, since its values must be scalars, are capped in size and keep
 * integers apart from floats.
 */
#include "dadid_protocol/event.hpp"
#include "protocol_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

using dadid::protocol_testing::jq;

// Pastes metadata in unparsed, so a case can pass broken JSON or null. The members stand in the
// writer's own order, which lets the same helper build both the input and the expected output;
// extra lands after metadata.
std::string event_with(const std::string& metadata, const std::string& extra = {}) {
  return R"({"id":"ev1","kind":"git_commit","occurredAt":"o","observedAt":"b","workspaceRoot":"/w","repo":"r",)"
         R"("branch":"main","summary":"s","changedPaths":[],"metadata":)" +
         metadata + (extra.empty() ? "" : "," + extra) + "}";
}

// Folds success and failure into one string so a table can mix both; the error's path and position
// are dropped.
std::string event_message_of(const std::string& text) {
  auto r = read_dadid_event(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(DadidEvent, RoundTripKeepsKindsAndSortsMetadata) {
  // Already in written form, so reading and writing must change nothing. Empty branch and commit
  // strings stay, the repeated path is not merged, and "B" sorts before "a" because uppercase
  // bytes are lower. The two integers are the limits of int64.
  const std::string full =
      R"({"id":"ev1","kind":"test_run","occurredAt":"o","observedAt":"b","workspaceRoot":"/w","repo":"r",)"
      R"("branch":"","commit":"","agentSessionId":"s","summary":"s","changedPaths":["a","a"],)"
      R"("metadata":{"B":true,"a":1.0,"b":9223372036854775807,"c":-9223372036854775808,"d":null,"e":"x"},)"
      R"("parsedFailures":[{"errorMessage":"boom","file":"t.rs"}]})";
  auto e = read_dadid_event(full);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(write_dadid_event(*e), full);
  DadidEvent copy = *e;  // deep: changing the copy leaves the original
  copy.metadata.erase("B");
  copy.parsed_failures.clear();
  EXPECT_EQ(e->metadata.size(), 6u);
  EXPECT_EQ(e->parsed_failures.size(), 1u);

  struct Case {
    const char* in;
    const char* out;
  };
  // A repeated key keeps its last value, even when the type changes. A number with an exponent is
  // a float, so 1e2 comes back as 100.0, and an integer above 9223372036854775807 turns into a
  // double and loses digits.
  const Case cases[] = {
      {R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})"},
      {R"({"a":1,"aa":2,"":3})", R"({"":3,"a":1,"aa":2})"},
      {R"({"k":1,"k":"later"})", R"({"k":"later"})"},
      {R"({"x":7})", R"({"x":7})"},
      {R"({"x":1e2})", R"({"x":100.0})"},
      {R"({"x":9223372036854775808})", R"({"x":9.223372036854776e18})"},
      {R"({"x":18446744073709551615})", R"({"x":1.8446744073709552e19})"},
      {R"({"x":-0.5})", R"({"x":-0.5})"},
      {R"({"x":"\u00e9"})", "{\"x\":\"\xc3\xa9\"}"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    auto r = read_dadid_event(event_with(c.in));
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(write_dadid_event(*r), event_with(c.out)) << c.in;
  }
  auto big = read_dadid_event(event_with(R"({"x":9223372036854775807,"y":9223372036854775808})"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(big->metadata.at("x").value));
  EXPECT_TRUE(std::holds_alternative<double>(big->metadata.at("y").value));
}

TEST(DadidEvent, MetadataCapsAndShape) {
  std::string two_byte_4096, two_byte_4098;
  // Each round adds one character of two bytes: 2048 characters make 4096 bytes, which shows that
  // the cap counts bytes and not characters.
  for (int i = 0; i < 2048; ++i) two_byte_4096 += "\xc3\xa9";
  two_byte_4098 = two_byte_4096 + "\xc3\xa9";
  std::string escaped_4097 = std::string(4095, 'x') + "\\u00e9";  // 4095 + 2 bytes
  const std::string scalar_only =
      "metadata values must be scalar (string, number, bool, or null); nested objects and arrays are not permitted";
  struct Case {
    std::string metadata;
    std::string expected;
  };
  // The cap is inclusive: 4096 passes and 4097 fails. An array that breaks off in bad syntax
  // reports the syntax error, not the scalar rule.
  const std::vector<Case> cases = {
      {"{\"t\":" + jq(std::string(4096, 'x')) + "}", "ok"},
      {"{\"t\":" + jq(std::string(4097, 'x')) + "}", "metadata string value exceeds 4096-byte cap: 4097 bytes"},
      {"{\"t\":" + jq(two_byte_4096) + "}", "ok"},
      {"{\"t\":" + jq(two_byte_4098) + "}", "metadata string value exceeds 4096-byte cap: 4098 bytes"},
      {"{\"t\":\"" + escaped_4097 + "\"}", "metadata string value exceeds 4096-byte cap: 4097 bytes"},
      {R"({"t":[1]})", scalar_only},
      {R"({"t":[]})", scalar_only},
      {R"({"t":{}})", scalar_only},
      {R"({"t":{"a":[1,2]}})", scalar_only},
      {R"({"t":[1,})", "expected value"},
      {"null", "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_message_of(event_with(c.metadata)), c.expected) << c.metadata.substr(0, 40);

  // The body reader also names the failing member, here t and not the valid ok before it.
  auto body = read_dadid_event_body(event_with("{\"ok\":1,\"t\":" + jq(std::string(5000, 'x')) + "}"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().path, "metadata.t");
}

TEST(DadidEvent, Refusals) {
  const std::string base = event_with("{}");
  struct Case {
    std::string text;
    std::string expected;
  };
  // Null is fine for commit and agentSessionId but not for the lists. Unknown members are skipped,
  // and an array is read by position: twelve elements reach metadata, while eleven stop just short
  // of it.
  const std::vector<Case> cases = {
      {base, "ok"},
      {R"({"id":"ev1","kind":"git_commit","occurredAt":"o","observedAt":"b","workspaceRoot":"/w","repo":"r","branch":"m","summary":"s","changedPaths":[]})",
       "missing field `metadata`"},
      {event_with("{}", R"("parsedFailures":null)"), "invalid type: null, expected a sequence"},
      {event_with("{}", R"("parsedFailures":[{"errorMessage":"m"}])"), "missing field `file`"},
      {event_with("{}", R"("parsedFailures":[{"errorMessage":"m","file":"f","x":1}])"), "ok"},
      {event_with("{}", R"("parsedFailures":[["m","f"]])"), "ok"},
      {event_with("{}", R"("commit":null,"agentSessionId":null,"zzz":[1])"), "ok"},
      {event_with("{}", R"("id":"again")"), "duplicate field `id`"},
      {std::string(base).replace(base.find("git_commit"), 10, "push"),
       "unknown variant `push`, expected one of `git_commit`, `git_merge`, `manual`, `test_run`"},
      {std::string(base).replace(base.find("\"changedPaths\":[]"), 17, "\"changedPaths\":null"), "invalid type: null, expected a sequence"},
      {R"(["ev1","manual","o","b","/w","r","m",null,null,"s",[],{}])", "ok"},
      {R"(["ev1","manual","o","b","/w","r","m",null,null,"s",[]])",
       "invalid length 11, expected struct DadidEvent with at least 12 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_message_of(c.text), c.expected) << c.text.substr(0, 80);

  // A null commit and an empty parsedFailures are both left out on writing, so the result equals
  // the base without them.
  auto e = read_dadid_event(event_with("{}", R"("commit":null,"parsedFailures":[])"));
  ASSERT_TRUE(e);
  EXPECT_EQ(write_dadid_event(*e), base);
  auto positional = read_dadid_event(R"(["ev1","manual","o","b","/w","r","m",null,null,"s",[],{}])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->parsed_failures.empty());
}

TEST(DadidEvent, NonFiniteFloatsAreWrittenAsNull) {
  // JSON has no NaN, so it is written as null, while 2.0 keeps its fraction and reads back as a
  // float. Both the text writer and the generic value must agree on this.
  DadidEvent e;
  e.metadata["nan"].value = std::numeric_limits<double>::quiet_NaN();
  e.metadata["two"].value = 2.0;
  const std::string text = write_dadid_event(e);
  EXPECT_NE(text.find(R"("metadata":{"nan":null,"two":2.0})"), std::string::npos) << text;
  EXPECT_EQ(json::write_value(to_value(e)["metadata"]), R"({"nan":null,"two":2.0})");
}

}  // namespace
