/*
 * Checks how chat messages and their content parts are decoded, mainly by the exact refusal text.
 * Most rows hold one message as JSON, which with_message wraps into a whole request for
 * decode_chat_request; expect_all_messages then compares the error without its position, while
 * outcome keeps line and column where these matter. For messages that decode, turn reads back the
 * role and the prompt text. Content unions replace the inner error with one general message, so
 * read_buffered runs a part's codec alone to reach the specific one.
 */
#include "slm/api/tests/records_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx_slm::api {
namespace {

using testing::message;
using testing::outcome;
using testing::with_message;

// msg goes into the request unescaped, so it must be a complete JSON value; it need not be an
// object, as the rows with null and "user" show.
struct MessageCase {
  std::string msg;       // one message, as JSON
  std::string expected;  // "ok" or the reader's message
};

// Each row gets a request of its own, and EXPECT_EQ does not stop the loop, so one run reports
// every row that differs, each with its JSON.
void expect_all_messages(const std::vector<MessageCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(message(with_message(c.msg)), c.expected) << c.msg;
}

// The role and prompt text of a message that decodes.
std::pair<std::string, std::string> turn(const std::string& msg) {
  auto r = decode_chat_request(with_message(msg));
  // A refusal becomes a pair too, so a failed comparison prints the reader's text instead of
  // reading a value that is not there.
  if (!r) return {"error", r.error().text()};
  // with_message puts exactly one message in the list, so index 0 is the one under test. The role
  // is copied into a string that the pair owns, since r ends with this function.
  return {std::string(message_role(r->messages.at(0))), message_text(r->messages.at(0))};
}

// A content union reports this text whatever was wrong inside, be it a null, a disallowed part or
// a part without its text.
const std::string kSystemContent = "data did not match any variant of untagged enum ChatCompletionRequestSystemMessageContent";
const std::string kUserContent = "data did not match any variant of untagged enum ChatCompletionRequestUserMessageContent";

TEST(Messages, TheRoleTagsTheUnion) {
  // The role is matched exactly in both key and value: `Role` counts as an unknown member, so the
  // role is still reported as missing, and `User` is an unknown variant. A number is refused here,
  // unlike the `type` of a content part, which may be a variant index. An empty array has no first
  // element to serve as the tag and so reports the missing role as well.
  expect_all_messages({
      {R"({"content":"x","role":"user"})", "ok"},
      {R"({"role":"assistant"})", "ok"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"content":"x","Role":"user"})", "missing field `role`"},
      {R"({"role":"User","content":"x"})",
       "unknown variant `User`, expected one of `developer`, `system`, `user`, `assistant`, `tool`, `function`"},
      {R"({"role":"user","role":"user","content":"x"})", "duplicate field `role`"},
      {R"({"role":2,"content":"x"})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"role":null,"content":"x"})", "invalid type: null, expected variant identifier"},
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum ChatCompletionRequestMessage"},
      {R"(null)", "invalid type: null, expected internally tagged enum ChatCompletionRequestMessage"},
      {R"([])", "missing field `role`"},
  });
}

TEST(Messages, RecordsOfEachRole) {
  // Null is accepted for an optional member such as name but not for a required one such as
  // tool_call_id. A repeated known member is refused, while a repeated unknown one is skipped.
  // System content takes text parts alone, yet in several spellings: tag as index 0, array form,
  // or tag after the text. With `role` alone, a tool message reports content before tool_call_id.
  expect_all_messages({
      {R"({"role":"tool"})", "missing field `content`"},
      {R"({"role":"tool","content":"x"})", "missing field `tool_call_id`"},
      {R"({"role":"tool","content":"x","tool_call_id":"t"})", "ok"},
      {R"({"role":"tool","content":"x","tool_call_id":null})", "invalid type: null, expected a string"},
      {R"({"role":"function","name":"f"})", "ok"},
      {R"({"role":"function","content":"x"})", "missing field `name`"},
      {R"({"role":"developer","content":"x","name":null})", "ok"},
      {R"({"role":"developer","content":"x","name":3})", "invalid type: integer `3`, expected a string"},
      {R"({"role":"user","content":"a","content":"a"})", "duplicate field `content`"},
      {R"({"role":"user","content":"a","x":1,"x":[2]})", "ok"},
      {R"({"role":"system","content":null})", kSystemContent},
      {R"({"role":"system","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]})",
       kSystemContent},
      {R"({"role":"system","content":[{"type":"text"}]})", kSystemContent},
      {R"({"role":"system","content":[{"type":"text","text":"a","text":"b"}]})", kSystemContent},
      {R"({"role":"system","content":[{"type":0,"text":"a"},["text","b"],{"text":"c","type":"text","x":1}]})", "ok"},
      {R"({"role":"developer","content":[]})", "ok"},
      {R"({"role":"tool","content":7,"tool_call_id":"t"})",
       "data did not match any variant of untagged enum ChatCompletionRequestToolMessageContent"},
      {R"({"role":"developer","content":{}})",
       "data did not match any variant of untagged enum ChatCompletionRequestDeveloperMessageContent"},
  });
}

TEST(Messages, ArrayForm) {
  // The tag is taken off before the elements are counted: ["system","be brief"] has length 1 of 2.
  // Optional elements must still be present as null, so an assistant message needs six after its
  // tag. Too few elements name the struct; too many give the shorter "in sequence" text.
  expect_all_messages({
      {R"(["system","be brief",null])", "ok"},
      {R"(["system","be brief"])",
       "invalid length 1, expected struct ChatCompletionRequestSystemMessage with 2 elements"},
      {R"(["system","be brief",null,null])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["assistant",null,null,null,null,null,null])", "ok"},
      {R"(["assistant"])", "invalid length 0, expected struct ChatCompletionRequestAssistantMessage with 6 elements"},
      {R"(["tool","x"])", "invalid length 1, expected struct ChatCompletionRequestToolMessage with 2 elements"},
      {R"([3,"x",null])", "invalid type: integer `3`, expected variant identifier"},
  });
  // Being accepted is not enough: this shows that the elements after the tag land in the right
  // members.
  EXPECT_EQ(turn(R"(["system","be brief",null])"), std::make_pair(std::string("system"), std::string("be brief")));
}

// The wrapper before the message is 25 characters long and the first message 46, hence column 71.
// The wrong value 7 stands one column earlier, but the error takes the position reached once the
// whole message has been read.
TEST(Messages, RefusalsInBufferedMembersPointAfterTheMessage) {
  // The message closes at column 71; the role value ends at column 54.
  EXPECT_EQ(outcome(with_message(R"({"role":"tool","content":"x","tool_call_id":7})")),
            "invalid type: integer `7`, expected a string at line 1 column 71");
  // An unknown role is refused at the role value itself, before the closing brace: 25 characters
  // of wrapper plus 29 up to the end of "robot" give column 54.
  EXPECT_EQ(outcome(with_message(R"({"content":"x","role":"robot"})")),
            "unknown variant `robot`, expected one of `developer`, `system`, `user`, `assistant`, `tool`, `function` "
            "at line 1 column 54");
}

TEST(Messages, PromptTextOfEachRole) {
  struct TurnCase {
    std::string msg;
    std::string role;
    std::string text;
  };
  // Text parts are joined in order with nothing between them, and an image adds nothing, so "a",
  // image, "b" gives "ab". An assistant's refusal counts as text. Absent content, an empty string
  // and an empty list all give an empty text.
  const TurnCase cases[] = {
      {R"({"content":"hi","role":"user"})", "user", "hi"},
      {R"({"role":"user","content":""})", "user", ""},
      {R"({"role":"user","content":[]})", "user", ""},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]})",
       "user", "ab"},
      {R"({"role":"assistant","content":[{"type":"refusal","refusal":"no"}]})", "assistant", "no"},
      {R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"refusal","refusal":"b"}]})", "assistant",
       "ab"},
      {R"({"role":"assistant","tool_calls":[]})", "assistant", ""},
      {R"({"role":"function","name":"f"})", "function", ""},
      {R"({"role":"developer","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})", "developer", "xy"},
      {R"({"role":"tool","content":"r","tool_call_id":"t"})", "tool", "r"},
  };
  for (const auto& c : cases) EXPECT_EQ(turn(c.msg), std::make_pair(c.role, c.text)) << c.msg;
}

TEST(ContentParts, UserContentUnion) {
  // content is pasted in as raw JSON, so a string value has to bring its own quotes.
  const auto user = [](const std::string& content) { return R"({"role":"user","content":)" + content + "}"; };
  // The part's `type` may be an index: 1 goes with image_url and 3 with file, while 4 is out of
  // range. The `detail` value may not be an index, but it may be a one-member object such as
  // {"low":{}}, whose value must be empty; 1 in that place is refused. A null detail passes as
  // unset. An audio part needs its format, whereas a file object may be empty.
  expect_all_messages({
      {user(R"([{"type":"image_url","image_url":"x"}])"), kUserContent},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":"original"}}])"), "ok"},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":"medium"}}])"), kUserContent},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":null}}])"), "ok"},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":{"low":{}}}}])"), "ok"},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":{"low":1}}}])"), kUserContent},
      {user(R"([{"type":"image_url","image_url":{"url":"x","detail":1}}])"), kUserContent},
      {user(R"([{"type":"input_audio","input_audio":{"data":"AAAA","format":"mp3"}}])"), "ok"},
      {user(R"([{"type":"input_audio","input_audio":{"data":"AAAA","format":"flac"}}])"), kUserContent},
      {user(R"([{"type":"input_audio","input_audio":{"data":"AAAA"}}])"), kUserContent},
      {user(R"([{"type":"file","file":{}}])"), "ok"},
      {user(R"([{"type":1,"image_url":{"url":"x"}}])"), "ok"},
      {user(R"([{"type":3,"file":{}}])"), "ok"},
      {user(R"([{"type":4}])"), kUserContent},
      {user(R"([{"type":"video"}])"), kUserContent},
      {user(R"(7)"), kUserContent},
  });
}

// Parts are always read from a buffered value (inside a content union);
// read one alone to see the refusal that the union's message hides.
template <class T>
std::string read_buffered(std::string_view text) {
  // The text is first opened by an ordinary reader, and the buffered one is made from it, so the
  // codec meets the part in the same kind of reader as inside a union.
  dadid::json::Reader body(text, dadid::json::Reader::Mode::kText);
  dadid::json::Reader held = dadid::json::Reader::buffered(text, body);
  T value{};
  // "ok" needs both steps to succeed. finish() is skipped after a failed read, so the message
  // returned belongs to the first step that failed.
  if (dadid::json::Codec<T>::read(held, value) && held.finish()) return "ok";
  return held.take_error().message;
}

TEST(ContentParts, PartRefusalsReadAlone) {
  const auto part = [](std::string_view text) { return read_buffered<ChatCompletionRequestUserMessageContentPart>(text); };
  // Four variants, so the indexes run from 0 to 3 and 4 is the first one refused.
  EXPECT_EQ(part(R"({"type":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(part(R"({"type":"input_audio","input_audio":{}})"), "missing field `data`");
  // Inside a user message this same part gives just the general text in kUserContent.
  EXPECT_EQ(part(R"({"type":"image_url","image_url":{"url":"x","detail":"medium"}})"),
            "unknown variant `medium`, expected one of `auto`, `low`, `high`, `original`");
  // detail may be left out of the object form, but the array form needs a place for it, so one
  // element is too few.
  EXPECT_EQ(part(R"({"type":"image_url","image_url":["x"]})"),
            "invalid length 1, expected struct ImageUrl with 2 elements");
  EXPECT_EQ(part(R"({"type":"image_url","image_url":[]})"), "invalid length 0, expected struct ImageUrl with 2 elements");
  // The tag is not counted, which leaves length 0 for a part that needs one element.
  EXPECT_EQ(part(R"(["file"])"),
            "invalid length 0, expected struct ChatCompletionRequestMessageContentPartFile with 1 element");
  EXPECT_EQ(part(R"("text")"),
            "invalid type: string \"text\", expected internally tagged enum ChatCompletionRequestUserMessageContentPart");
  const auto assistant_part = [](std::string_view text) {
    return read_buffered<ChatCompletionRequestAssistantMessageContentPart>(text);
  };
  // The assistant's union has two variants, text and refusal, so index 2 is already out of range
  // here though it is in range for user parts.
  EXPECT_EQ(assistant_part(R"({"type":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(assistant_part(R"({"type":"image_url"})"), "unknown variant `image_url`, expected one of `text`, `refusal`");
}

TEST(ContentParts, AssistantFieldsAndToolCalls) {
  // A comma is written before fields, so they must not be empty, or the object would end in a
  // stray comma.
  const auto assistant = [](const std::string& fields) { return R"({"role":"assistant",)" + fields + "}"; };
  // Tool calls are tagged directly and not tried form by form, so their specific errors come
  // through, unlike those of content in the last row. A custom call keeps its data under
  // `custom_tool`; with `custom` the field is reported as missing. The arguments of a function
  // call must be a string holding JSON, not an object. Index 1 selects the custom call, and array
  // forms may nest, each level counting its own elements.
  expect_all_messages({
      {assistant(R"("tool_calls":[{"type":"custom","id":"c1","custom_tool":{"name":"n","input":"i"}}])"), "ok"},
      {assistant(R"("tool_calls":[{"type":"custom","id":"c1","custom":{"name":"n","input":"i"}}])"),
       "missing field `custom_tool`"},
      {assistant(R"("tool_calls":[{"type":"function","id":"f1","function":{"name":"n","arguments":"{}"}}])"), "ok"},
      {assistant(R"("tool_calls":[{"type":"function","id":"f1","function":{"name":"n","arguments":{}}}])"),
       "invalid type: map, expected a string"},
      {assistant(R"("tool_calls":[{"type":1,"id":"c","custom_tool":["n","i"]}])"), "ok"},
      {assistant(R"("tool_calls":[{"type":2,"id":"c"}])"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {assistant(R"("tool_calls":[["function","f1",["n","{}"]]])"), "ok"},
      {assistant(R"("tool_calls":[["function","f1",["n"]]])"), "invalid length 1, expected struct FunctionCall with 2 elements"},
      {assistant(R"("tool_calls":[["function","f1",["n","a","b"]]])"), "invalid length 3, expected 2 elements in sequence"},
      {assistant(R"("tool_calls":[["function","f1","n"]])"), "invalid type: string \"n\", expected struct FunctionCall"},
      {assistant(R"("function_call":{"arguments":"a"})"), "missing field `name`"},
      {assistant(R"("function_call":{"name":"f","name":"g","arguments":"a"})"), "duplicate field `name`"},
      {assistant(R"("audio":{"id":"a1"},"refusal":"r","name":"n")"), "ok"},
      {assistant(R"("audio":{})"), "missing field `id`"},
      {assistant(R"("content":[{"type":"refusal"}])"),
       "data did not match any variant of untagged enum ChatCompletionRequestAssistantMessageContent"},
  });
}

}  // namespace
}  // namespace qx_slm::api
