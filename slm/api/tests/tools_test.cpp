/*
 * Checks how the tool-related members of a chat request are decoded: tools, the older functions
 * list, tool_choice and response_format. Each row is a fragment of members that with() adds to a
 * minimal request; expect_all decodes it and compares the message without its position. Some tests
 * go on to decode one fragment themselves, to look at the stored value, at the error's column or
 * at the nesting limit. Whether a refusal is specific or general depends on the member:
 * tool_choice is an untagged union and hides the inner error, while the others report it.
 */
#include "slm/api/tests/records_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx_slm::api {
namespace {

using testing::message;
using testing::outcome;
using testing::with;

using testing::expect_all;

const std::string kChoice = "data did not match any variant of untagged enum ChatCompletionToolChoiceOption";

TEST(Tools, ToolEntries) {
  // Members may come in any order and unknown ones are skipped, so `type` can follow `function`.
  // Its value must be a name here: 0 is refused, though custom tool formats accept an index. In
  // array form the tag is not counted, and each level needs its full length: a function takes four
  // elements with null for the unset ones, so three are refused. A function without parameters is
  // accepted, but not one without a name.
  expect_all({
      {R"("tools":null)", "ok"},
      {R"("tools":[])", "ok"},
      {R"("tools":{})", "invalid type: map, expected a sequence"},
      {R"("tools":[{"type":"function","function":{"name":"f"}}])", "ok"},
      {R"("tools":[{"x":1,"function":{"name":"f","y":[2]},"type":"function"}])", "ok"},
      {R"("tools":[{"function":{"name":"f"}}])", "missing field `type`"},
      {R"("tools":[{"type":"function"}])", "missing field `function`"},
      {R"("tools":[{"type":"Function","function":{"name":"f"}}])",
       "unknown variant `Function`, expected one of `function`, `custom`"},
      {R"("tools":[{"type":0,"function":{"name":"f"}}])", "invalid type: integer `0`, expected variant identifier"},
      {R"("tools":[{"type":"function","type":"function","function":{"name":"f"}}])", "duplicate field `type`"},
      {R"("tools":[{"type":"function","function":{"name":"f"},"function":{"name":"g"}}])", "duplicate field `function`"},
      {R"("tools":[{"type":"function","function":{"description":"d"}}])", "missing field `name`"},
      {R"("tools":[{"type":"function","function":{"name":"f","strict":1}}])",
       "invalid type: integer `1`, expected a boolean"},
      {R"("tools":[{"type":"function","function":"f"}])", "invalid type: string \"f\", expected struct FunctionObject"},
      {R"("tools":[["function",["f",null,{"type":"object"},true]]])", "ok"},
      {R"("tools":[["function",["f",null,null]]])", "invalid length 3, expected struct FunctionObject with 4 elements"},
      {R"("tools":[["function"]])", "invalid length 0, expected struct ChatCompletionTool with 1 element"},
      {R"("tools":[["custom"]])", "invalid length 0, expected struct CustomToolChatCompletions with 1 element"},
      {R"("tools":[["function",["f",null,null,null],1]])", "invalid length 2, expected 1 element in sequence"},
      {R"("tools":["function"])", "invalid type: string \"function\", expected internally tagged enum ChatCompletionTools"},
  });
}

TEST(Tools, CustomToolsAndTheirFormats) {
  // format must be empty or start with a comma, as it directly follows the name member; the lambda
  // closes the open brackets.
  const auto custom = [](const std::string& format) {
    return R"("tools":[{"type":"custom","custom":{"name":"c")" + format + "}}]";
  };
  // The format is required, and each kind checks just its own members: "text" ignores what it does
  // not know, while "grammar" needs both definition and syntax. The tag may be an index, 0 or 1,
  // so 1 selects the grammar and 2 is refused. The syntax may also be written as a one-member
  // object, {"regex":{}}, but its name is matched in exact case.
  expect_all({
      {custom(""), "missing field `format`"},
      {custom(R"(,"format":{"type":"text","anything":1})"), "ok"},
      {custom(R"(,"format":{"type":"grammar","grammar":{"definition":"start: x","syntax":"lark"}})"), "ok"},
      {custom(R"(,"format":{"type":"grammar","grammar":{"definition":"d","syntax":"LARK"}})"),
       "unknown variant `LARK`, expected one of `lark`, `regex`"},
      {custom(R"(,"format":{"type":"grammar","grammar":{"definition":"d","syntax":{"regex":{}}}})"), "ok"},
      {custom(R"(,"format":{"type":"grammar","grammar":{"syntax":"lark"}})"), "missing field `definition`"},
      {custom(R"(,"format":{"type":"grammar"})"), "missing field `grammar`"},
      {custom(R"(,"format":{"type":1,"grammar":["d","regex"]})"), "ok"},
      {custom(R"(,"format":{"type":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {custom(R"(,"format":["grammar"])"),
       "invalid length 0, expected struct variant CustomToolPropertiesFormat::Grammar with 1 element"},
      {custom(R"(,"format":["grammar",["d"]])"),
       "invalid length 1, expected struct CustomGrammarFormatParam with 2 elements"},
      {custom(R"(,"format":"text")"),
       "invalid type: string \"text\", expected internally tagged enum CustomToolPropertiesFormat"},
  });
}

// with() puts 36 characters before the fragment, and the entry closes at its 50th, which gives 86.
// The wrong value 1 is at column 66; as `type` comes after `function`, its kind is not yet known
// when the value goes by, and the error is placed at the end of the entry.
TEST(Tools, RefusalsInsideAnEntryPointAtItsEnd) {
  // The entry closes at column 86, after its faulty member.
  EXPECT_EQ(outcome(with(R"("tools":[{"function":{"name":1},"type":"function"}])")),
            "invalid type: integer `1`, expected a string at line 1 column 86");
}

TEST(Tools, OlderFunctionList) {
  // parameters must be present but may be null, whereas in the tools list they can be left out.
  // These entries carry no tag, so the array form counts from the first element: two are too few
  // for three, and a fourth is reported as trailing characters, not as a wrong length.
  expect_all({
      {R"("functions":[{"name":"f","parameters":null}])", "ok"},
      {R"("functions":[{"name":"f"}])", "missing field `parameters`"},
      {R"("functions":[{"description":"d"}])", "missing field `name`"},
      {R"("functions":[["f",null,{"a":[1]}]])", "ok"},
      {R"("functions":[["f",null]])", "invalid length 2, expected struct ChatCompletionFunctions with 3 elements"},
      {R"("functions":[["f",null,null,null]])", "trailing characters"},
      {R"("functions":"f")", "invalid type: string \"f\", expected a sequence"},
  });
  auto r = decode_chat_request(with(R"("functions":[{"name":"f","parameters":null}])"));
  ASSERT_TRUE(r);
  // An explicit null is kept as a JSON null in parameters, so callers meet a value to inspect and
  // not an absent one.
  EXPECT_TRUE(r->functions->at(0).parameters.is_null());
}

TEST(Tools, ToolChoice) {
  // A mode may be a plain string or a one-member object such as {"required":null}. Index 1 selects
  // the function form, while 3 is out of range. allowed_tools must be an array around the object;
  // the bare object is refused, as is mode "none" inside it, though "none" is valid as a choice of
  // its own. The inner tools list takes arbitrary JSON values.
  expect_all({
      {R"("tool_choice":"auto")", "ok"},
      {R"("tool_choice":"none")", "ok"},
      {R"("tool_choice":"required")", "ok"},
      {R"("tool_choice":{"required":null})", "ok"},
      {R"("tool_choice":"AUTO")", kChoice},
      {R"("tool_choice":1)", kChoice},
      {R"("tool_choice":{"type":"auto"})", kChoice},
      {R"("tool_choice":{"type":"function"})", kChoice},
      {R"("tool_choice":{"type":"function","function":{}})", kChoice},
      {R"("tool_choice":{"type":"function","function":{"name":"f"}})", "ok"},
      {R"("tool_choice":{"type":"custom","custom":{"name":"c"}})", "ok"},
      {R"("tool_choice":{"type":1,"function":{"name":"f"}})", "ok"},
      {R"("tool_choice":{"type":3,"function":{"name":"f"}})", kChoice},
      {R"("tool_choice":{"type":"allowed_tools","allowed_tools":[{"mode":"auto","tools":[]}]})", "ok"},
      {R"("tool_choice":{"type":"allowed_tools","allowed_tools":[{"mode":"required","tools":[1,"x",{"a":null}]}]})",
       "ok"},
      {R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}})", kChoice},
      {R"("tool_choice":{"type":"allowed_tools","allowed_tools":[{"mode":"none","tools":[]}]})", kChoice},
      {R"("tool_choice":["function",["f"]])", "ok"},
      {R"("tool_choice":null)", "ok"},
      // Broken syntax is the reader's own refusal, not the union's.
      {R"("tool_choice":{"type":"auto",})", "key must be a string"},
  });
  auto r = decode_chat_request(with(R"("tool_choice":{"type":1,"function":{"name":"f"}})"));
  ASSERT_TRUE(r);
  // std::get throws if another alternative is held, so this also shows that index 1 led to the
  // function form and not the custom one.
  EXPECT_EQ(std::get<ChatCompletionNamedToolChoice>(r->tool_choice->value).function.name, "f");
  r = decode_chat_request(with(R"("tool_choice":"required")"));
  // r now holds a new result, so it must be tested again before its value is read.
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<ChatCompletionToolChoiceMode>(r->tool_choice->value), ChatCompletionToolChoiceMode::kRequired);
}

TEST(Tools, ResponseFormat) {
  // A json_schema format must contain the `schema` key, though its value may be null; leaving the
  // key out is refused. Unlike tool_choice, the tag must be a name, so 2 is refused. The formats
  // without data also work as an array of one element, the tag alone. The array form of the schema
  // needs four elements, so [null,"n",{}] stops at length 3.
  expect_all({
      {R"("response_format":{"type":"json_object"})", "ok"},
      {R"("response_format":{"type":"text","extra":[1]})", "ok"},
      {R"("response_format":["json_object"])", "ok"},
      {R"("response_format":{"type":"json_schema","json_schema":{"name":"n"}})", "missing field `schema`"},
      {R"("response_format":{"type":"json_schema","json_schema":{"name":"n","schema":null}})", "ok"},
      {R"("response_format":{"type":"json_schema","json_schema":{"schema":{}}})", "missing field `name`"},
      {R"("response_format":{"type":"json_schema"})", "missing field `json_schema`"},
      {R"("response_format":["json_schema"])",
       "invalid length 0, expected struct variant ResponseFormat::JsonSchema with 1 element"},
      {R"("response_format":["json_schema",[null,"n",{}]])",
       "invalid length 3, expected struct ResponseFormatJsonSchema with 4 elements"},
      {R"("response_format":{"type":"yaml"})",
       "unknown variant `yaml`, expected one of `text`, `json_object`, `json_schema`"},
      {R"("response_format":{"type":2,"json_schema":{"name":"n","schema":{}}})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"("response_format":"json_object")",
       "invalid type: string \"json_object\", expected internally tagged enum ResponseFormat"},
  });
}

TEST(Tools, DeepParametersMeetTheDepthLimit) {
  // request (1), tools (2), entry (3), function (4): parameters may add 123.
  const auto tool = [](int depth) {
    return R"("tools":[{"type":"function","function":{"name":"f","parameters":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}]";
  };
  // The four levels around it plus 123 make 127, the deepest nesting that still passes; one more
  // level makes 128 and is refused.
  EXPECT_EQ(message(with(tool(123))), "ok");
  EXPECT_EQ(message(with(tool(124))), "recursion limit exceeded");
}

}  // namespace
}  // namespace qx_slm::api
