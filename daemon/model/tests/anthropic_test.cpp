// What only the Anthropic client has: the Messages answer records and the
// memory-extraction body and decoder.
#include <gtest/gtest.h>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/ports.hpp"
#include "daemon/model/anthropic.hpp"
#include "daemon/model/http.hpp"
#include "model_test_support.hpp"

namespace dadid::daemon::model::anthropic {
namespace {

using namespace test_support;
using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

// Runs whole answers through the score decoder. The good case puts type last in the tool block and
// a numeric name in the text block, so the decoder may neither rely on key order nor check fields
// that a text block does not use. It also leaves out the reason, which must come back empty.
TEST(AnthropicAnswer, BlocksAreToldApartByType) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes to the score of seq 4
  };
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"text","text":"x","name":7},{"input":{"scores":[{"seq":4,"score":60}]},"name":"record_turn_scores","type":"tool_use"}],"stop_reason":null})",
       ""},
      {R"({"content":[{"text":"x"}]})", "anthropic score decode: missing field `type`"},
      {R"({"content":[{"type":"tool_use","name":"record_turn_scores"}]})", "anthropic score decode: missing field `input`"},
      {R"({"content":[{"type":"tool_use","type":"text"}]})", "anthropic score decode: duplicate field `type`"},
      {R"({"content":[],"content":[]})", "anthropic score decode: duplicate field `content`"},
      {R"({"stop_reason":"end_turn"})", "anthropic score decode: missing field `content`"},
      {R"({"content":[]} trailing)", "anthropic score decode: trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = decode_turn_scores(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, (std::vector<store::TurnScore>{{4, 60, ""}}));
    } else {
      ASSERT_FALSE(got) << c.body;
      // Only the beginning is compared, which leaves the decoder free to append details such as a
      // position.
      EXPECT_TRUE(got.error().payload().starts_with(c.error)) << got.error().payload();
    }
  }
}

// The pinned lengths catch an accidental edit of the prompt texts. The quotes and the line break
// in the input show that the prompt enters the body unchanged and is escaped only on writing,
// which the golden file covers.
TEST(AnthropicExtraction, RequestBody) {
  EXPECT_EQ(EXTRACTION_SYSTEM_PROMPT.size(), 396u);
  EXPECT_EQ(kExtractionToolDescription.size(), 66u);
  const nlohmann::json body = extraction_request_body("Session summaries:\n- fixed the \"retry\" bug");
  EXPECT_EQ(body["messages"][0]["content"], "Session summaries:\n- fixed the \"retry\" bug");
  expect_golden("anthropic_extraction_body.json", json::write_value(body));
}

TEST(AnthropicExtraction, DecodesFieldsGivenAsStringOrList) {
  // Wraps a tool input in a complete answer, so that the cases below vary nothing but the input.
  const auto answer = [](const std::string& input) {
    return messages_answer(kExtractionToolName, nlohmann::json::parse(input), "tool_use");
  };
  struct Case {
    std::string input;
    ExtractedFields fields;
  };
  // A lone string becomes a list of one with its outer spaces kept, while a blank string gives an
  // empty list. In a real list even an empty element survives. A null problem counts as absent,
  // and unknown keys are ignored.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"failedApproaches":" pinning the version ","conventions":"   "})", {{}, {}, {" pinning the version "}, {}, {}, {}}},
      {R"({"failedApproaches":["a",""],"problem":null,"workingApproach":"w","outcome":"o","rationale":"r","extra":1})",
       {{}, "w", {"a", ""}, "o", {}, "r"}},
  };
  for (const auto& c : cases) {
    auto got = decode_extracted_fields(answer(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().display();
    EXPECT_EQ(*got, c.fields) << c.input;
  }
  // Null is refused for a field that takes a string or a list, unlike the plain text field above.
  // One wrong element refuses the whole list.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"problem":7})", "anthropic extract tool input: invalid type: integer `7`, expected a string"},
      {R"({"conventions":7})", "anthropic extract tool input: data did not match any variant of untagged enum StringOrSeq"},
      {R"({"conventions":null})", "anthropic extract tool input: data did not match any variant of untagged enum StringOrSeq"},
      {R"({"conventions":["a",1]})", "anthropic extract tool input: data did not match any variant of untagged enum StringOrSeq"},
  };
  for (const auto& [input, error] : refusals) {
    auto got = decode_extracted_fields(answer(input));
    ASSERT_FALSE(got) << input;
    EXPECT_TRUE(got.error().payload().starts_with(error)) << got.error().payload();
  }
  // A tool call under another name does not count as the forced one, even though its block is well
  // formed.
  auto no_tool = decode_extracted_fields(messages_answer("record_turn_scores", nlohmann::json::object(), "max_tokens"));
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error().display(), "http error: anthropic extract response had no forced tool call");
  // An answer that is not an object fails in the outer decoding, so its message lacks the "tool
  // input" part of the refusals above.
  auto not_messages = decode_extracted_fields("[]");
  ASSERT_FALSE(not_messages);
  EXPECT_TRUE(not_messages.error().payload().starts_with("anthropic extract decode: ")) << not_messages.error().payload();
}

TEST(AnthropicExtraction, TheExchangeWordsItsFailuresForExtraction) {
  ModelHttpClient client;
  // The last argument is the label that must open every failure message, which is what the cases
  // check.
  const auto exchange = [&](const std::string& base) {
    return post_messages(client, base, "sk-key", extraction_request_body("p"), kExtractionTimeout,
                         "anthropic extract");
  };
  // The status line arrives intact but the body breaks off after 4 bytes, so the failure must be
  // reported as one of reading, not of transport.
  MockResponse cut{200, messages_answer(kExtractionToolName, nlohmann::json::object())};
  cut.cut_after = 4;
  // The cap is 256 * 1024 = 262144 bytes, and the last body is one byte longer. It consists of
  // spaces, so the expected message also shows that size is checked before any decoding.
  const std::vector<std::pair<MockResponse, std::string>> cases = {
      {MockResponse{529, "{\"error\":\"overloaded\"}"}, "http error: anthropic extract returned status 529"},
      {cut, "http error: anthropic extract read body: "},
      {MockResponse{200, std::string(262'145, ' ')}, "http error: anthropic extract body exceeds 262144-byte cap: 262145 bytes"},
  };
  for (const auto& [answer, error] : cases) {
    MockHttpServer server([answer](const RecordedRequest&) { return answer; });
    auto got = exchange(server.base_url());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with(error)) << got.error().display();
    const auto requests = server.requests();
    // Exactly one request per case: neither an overload status nor a broken body may trigger a
    // retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].headers.at("x-api-key"), "sk-key");
  }
  // Nothing listens on this port, so the connection fails before there is any status. The rest of
  // the message depends on the system and is not compared.
  auto got = exchange(fmt::format("http://127.0.0.1:{}", dadid::testing::closed_loopback_port()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("http error: anthropic extract transport: ")) << got.error().display();
}

}  // namespace
}  // namespace dadid::daemon::model::anthropic
