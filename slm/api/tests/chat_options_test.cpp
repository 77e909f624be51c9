/*
 * Tests how optional members of a chat request decode: stop, stream options, prediction, web
 * search, audio and function call. Each table row gives one JSON member and the expected result,
 * either "ok" or the exact error message, so a changed wording fails here. Where acceptance alone
 * does not show which union alternative was chosen, decoded() returns the request and the test
 * looks at the held value.
 */
#include "slm/api/tests/records_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx_slm::api {
namespace {

using testing::message;
using testing::with;

using testing::expect_all;

// Puts the member into a request body and decodes it. A refusal is reported with the member and
// the error text, but does not stop the test: a default request comes back, so pass only members
// that should decode.
CreateChatCompletionRequest decoded(const std::string& extra) {
  auto r = decode_chat_request(with(extra));
  EXPECT_TRUE(r) << extra << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : CreateChatCompletionRequest{};
}

// An empty text and an empty list are both accepted. One wrong element makes the whole list fail,
// and the message then names the union instead of the element.
TEST(ChatOptions, Stop) {
  expect_all({
      {R"("stop":"")", "ok"},
      {R"("stop":[])", "ok"},
      {R"("stop":["a","b"])", "ok"},
      {R"("stop":["a",1])", "data did not match any variant of untagged enum StopConfiguration"},
      {R"("stop":{})", "data did not match any variant of untagged enum StopConfiguration"},
  });
  // Alternative 1 is the list; std::get throws if the single text was chosen instead.
  EXPECT_EQ(std::get<1>(decoded(R"("stop":["a","b"])").stop->value), (std::vector<std::string>{"a", "b"}));
}

// The array form is positional and needs both elements, with null standing for an absent one, so
// [true,null] passes and [true] has the wrong length.
TEST(ChatOptions, StreamOptions) {
  expect_all({
      {R"("stream_options":{})", "ok"},
      {R"("stream_options":{"include_usage":true,"include_usage":false})", "duplicate field `include_usage`"},
      {R"("stream_options":[true,null])", "ok"},
      {R"("stream_options":[true])", "invalid length 1, expected struct ChatCompletionStreamOptions with 2 elements"},
      {R"("stream_options":{"include_obfuscation":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
  const auto r = decoded(R"("stream_options":{})");
  // Tests presence, not value: a member that held false would also fail here, so {} must leave
  // both members absent.
  EXPECT_FALSE(r.stream_options->include_usage || r.stream_options->include_obfuscation);
}

// The tag and the content may come in either order and must give the same errors. The tag may also
// be written as a one-key object with null, and the whole value as a two-element array with the
// tag first.
TEST(ChatOptions, Prediction) {
  expect_all({
      {R"("prediction":{"type":"content","content":"x"})", "ok"},
      {R"("prediction":{"content":"x","type":"content"})", "ok"},
      {R"("prediction":{"type":{"content":null},"content":"x"})", "ok"},
      {R"("prediction":{"type":"text","content":"x"})", "unknown variant `text`, expected `content`"},
      {R"("prediction":{"content":"x"})", "missing field `type`"},
      {R"("prediction":{"type":"content"})", "missing field `content`"},
      {R"("prediction":{"type":"content","type":"content","content":"x"})", "duplicate field `type`"},
      {R"("prediction":{"content":"x","content":"y","type":"content"})", "duplicate field `content`"},
      {R"("prediction":{"type":"content","content":[{"type":"text","text":"a"},["b"]]})", "ok"},
      {R"("prediction":{"content":[{"type":"text"}],"type":"content"})",
       "data did not match any variant of untagged enum PredictionContentContent"},
      {R"("prediction":{"type":"content","content":[{"type":"text"}]})",
       "data did not match any variant of untagged enum PredictionContentContent"},
      {R"("prediction":["content","x"])", "ok"},
      {R"("prediction":["content"])", "invalid length 1, expected adjacently tagged enum PredictionContent"},
      {R"("prediction":"x")", "invalid type: string \"x\", expected adjacently tagged enum PredictionContent"},
  });
  // Content before its tag decodes the same as after it.
  const auto before = decoded(R"("prediction":{"content":[{"text":"a","type":"text"}],"type":"content"})");
  const auto after = decoded(R"("prediction":{"type":"content","content":[{"text":"a","type":"text"}]})");
  // Stops the test before the lines below dereference an absent prediction.
  ASSERT_TRUE(before.prediction && after.prediction);
  EXPECT_EQ(std::get<1>(before.prediction->content.value).at(0).text, "a");
  EXPECT_EQ(std::get<1>(after.prediction->content.value).at(0).text, "a");
}

// Objects and positional arrays can nest. In [null,["approximate",[null,null,"Oslo",null]]] the
// outer null leaves out the context size, the inner pair is the type and its location, and the
// location needs all four places. The type itself is required and may not be null.
TEST(ChatOptions, WebSearchOptions) {
  expect_all({
      {R"("web_search_options":{"user_location":{"type":"approximate","approximate":{}}})", "ok"},
      {R"("web_search_options":{"user_location":{"type":"approximate"}})", "missing field `approximate`"},
      {R"("web_search_options":{"user_location":{}})", "missing field `type`"},
      {R"("web_search_options":{"search_context_size":"huge"})",
       "unknown variant `huge`, expected one of `low`, `medium`, `high`"},
      {R"("web_search_options":[null,["approximate",[null,null,"Oslo",null]]])", "ok"},
      {R"("web_search_options":[null,["approximate",[]]])", "invalid length 0, expected struct WebSearchLocation with 4 elements"},
      {R"("web_search_options":[])", "invalid length 0, expected struct WebSearchOptions with 2 elements"},
      {R"("web_search_options":{"user_location":{"type":null,"approximate":{}}})",
       "invalid type: null, expected enum WebSearchUserLocationType"},
  });
}

// A voice is either a known one, given as text, number or one-key object, or free text. Free text
// works only as a plain string: "my-voice" passes, {"my-voice":null} does not. With both members
// missing, the error names voice.
TEST(ChatOptions, Audio) {
  const std::string kVoice = "data did not match any variant of untagged enum ChatCompletionAudioVoice";
  expect_all({
      {R"("audio":{"voice":"my-voice","format":"mp3"})", "ok"},
      {R"("audio":{"voice":3,"format":"wav"})", "ok"},
      {R"("audio":{"voice":{"sage":null},"format":"wav"})", "ok"},
      {R"("audio":{"voice":10,"format":"wav"})", kVoice},
      {R"("audio":{"voice":null,"format":"wav"})", kVoice},
      {R"("audio":{"voice":["alloy"],"format":"wav"})", kVoice},
      {R"("audio":{"voice":{"my-voice":null},"format":"wav"})", kVoice},
      {R"("audio":{"voice":"alloy","format":"ogg"})",
       "unknown variant `ogg`, expected one of `wav`, `aac`, `mp3`, `flac`, `opus`, `pcm16`"},
      {R"("audio":{"voice":"alloy","format":null})", "invalid type: null, expected enum ChatCompletionAudioFormat"},
      {R"("audio":{"format":"wav"})", "missing field `voice`"},
      {R"("audio":{})", "missing field `voice`"},
      {R"("audio":["alloy"])", "invalid length 1, expected struct ChatCompletionAudio with 2 elements"},
  });
  // The number 3 selects a known voice by position, while 10 in the table above is out of range. A
  // name that is not known ends up in the string alternative.
  EXPECT_EQ(std::get<KnownVoice>(decoded(R"("audio":{"voice":3,"format":"wav"})").audio->voice.value), KnownVoice::kCoral);
  EXPECT_EQ(std::get<std::string>(decoded(R"("audio":{"voice":"my-voice","format":"mp3"})").audio->voice.value),
            "my-voice");
}

// A mode may be given as text, one-key object or number, and a named function as an object. That
// object needs a name, but {"name":"f"} without arguments decodes.
TEST(ChatOptions, FunctionCall) {
  const std::string kCall = "data did not match any variant of untagged enum ChatCompletionFunctionCall";
  expect_all({
      {R"("function_call":"auto")", "ok"},
      {R"("function_call":{"none":null})", "ok"},
      {R"("function_call":{"name":"f","arguments":"{}"})", "ok"},
      {R"("function_call":"required")", kCall},
      {R"("function_call":{"arguments":"{}"})", kCall},
      {R"("function_call":2)", kCall},
  });
  EXPECT_TRUE(std::holds_alternative<FunctionCallAuto>(decoded(R"("function_call":"auto")").function_call->value));
  EXPECT_TRUE(std::holds_alternative<FunctionCallNone>(decoded(R"("function_call":{"none":null})").function_call->value));
  // The number 1 selects auto, while 2 is refused above.
  EXPECT_TRUE(std::holds_alternative<FunctionCallAuto>(decoded(R"("function_call":1)").function_call->value));
  EXPECT_EQ(std::get<FunctionCallFunction>(decoded(R"("function_call":{"name":"f"})").function_call->value).name, "f");
}

}  // namespace
}  // namespace qx_slm::api
