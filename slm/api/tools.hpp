/*
 * Declares plain value structs for the JSON objects, enums with their JSON spellings, and unions
 * as structs around one std::variant named value. The readers declared after the structs are
 * defined in tools.cpp, which selects alternatives by position, so the order inside a variant is
 * part of the decoding. Free-form JSON stays an nlohmann::json and is not looked into.
 */
#pragma once

// Tools the model could call, the older function list, the tool choice and
// the response format of a chat request. Decoded and validated only: nothing
// in the server acts on them.

#include <dadid_json/record.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx_slm::api {

namespace json = dadid::json;

struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  // Kept as raw JSON: decoding does not check that it is a valid schema.
  std::optional<nlohmann::json> parameters;
  std::optional<bool> strict;
};
DADID_JSON_READ_RECORD(FunctionObject);

enum class CustomGrammarSyntax { kLark, kRegex };
// The spellings follow the enumerators' order, "lark" for kLark and "regex" for kRegex; change
// both together.
constexpr auto json_enum(CustomGrammarSyntax) { return json::enum_spec("CustomGrammarSyntax", "lark", "regex"); }

struct CustomGrammarFormatParam {
  std::string definition;
  CustomGrammarSyntax syntax = CustomGrammarSyntax::kLark;
};
DADID_JSON_READ_RECORD(CustomGrammarFormatParam);

// Empty, because being the held alternative is all it has to say.
struct CustomToolFormatText {};
DADID_JSON_READ_RECORD(CustomToolFormatText);
struct CustomToolFormatGrammar {
  CustomGrammarFormatParam grammar;
};
DADID_JSON_READ_RECORD(CustomToolFormatGrammar);

struct CustomToolPropertiesFormat {
  // The order must match kFormatTags. A default-constructed value holds the text alternative.
  std::variant<CustomToolFormatText, CustomToolFormatGrammar> value;
};
DADID_JSON_READ_RECORD(CustomToolPropertiesFormat);

struct CustomToolProperties {
  std::string name;
  std::optional<std::string> description;
  CustomToolPropertiesFormat format;
};
DADID_JSON_READ_RECORD(CustomToolProperties);

struct ChatCompletionTool {
  FunctionObject function;
};
DADID_JSON_READ_RECORD(ChatCompletionTool);

struct CustomToolChatCompletions {
  CustomToolProperties custom;
};
DADID_JSON_READ_RECORD(CustomToolChatCompletions);

struct ChatCompletionTools {
  // Same order as kToolTags: "function", then "custom".
  std::variant<ChatCompletionTool, CustomToolChatCompletions> value;
};
DADID_JSON_READ_RECORD(ChatCompletionTools);

struct ChatCompletionFunctions {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json parameters;  // required; null is held as null
};
DADID_JSON_READ_RECORD(ChatCompletionFunctions);

enum class ChatCompletionAllowedToolsMode { kAuto, kRequired };
constexpr auto json_enum(ChatCompletionAllowedToolsMode) {
  return json::enum_spec("ChatCompletionAllowedToolsMode", "auto", "required");
}

struct ChatCompletionAllowedTools {
  ChatCompletionAllowedToolsMode mode = ChatCompletionAllowedToolsMode::kAuto;
  // The entries are not decoded into ChatCompletionTools, so a malformed tool in here is not
  // noticed.
  std::vector<nlohmann::json> tools;
};
DADID_JSON_READ_RECORD(ChatCompletionAllowedTools);

struct ChatCompletionAllowedToolsChoice {
  // A list of mode-and-tools objects, not a single one.
  std::vector<ChatCompletionAllowedTools> allowed_tools;
};
DADID_JSON_READ_RECORD(ChatCompletionAllowedToolsChoice);

struct FunctionName {
  std::string name;
};
DADID_JSON_READ_RECORD(FunctionName);
struct CustomName {
  std::string name;
};
DADID_JSON_READ_RECORD(CustomName);

struct ChatCompletionNamedToolChoice {
  FunctionName function;
};
DADID_JSON_READ_RECORD(ChatCompletionNamedToolChoice);
struct ChatCompletionNamedToolChoiceCustom {
  CustomName custom;
};
DADID_JSON_READ_RECORD(ChatCompletionNamedToolChoiceCustom);

enum class ChatCompletionToolChoiceMode { kNone, kAuto, kRequired };
// These spellings are also the complete JSON value when the tool choice is a bare string.
constexpr auto json_enum(ChatCompletionToolChoiceMode) {
  return json::enum_spec("ChatCompletionToolChoiceMode", "none", "auto", "required");
}

struct ChatCompletionToolChoiceOption {
  // The tagged objects come first, in the order of kChoiceTags, and the mode must stay last. A
  // default-constructed value holds an empty allowed-tools choice, not "none" or "auto", so it
  // does not stand for an absent choice.
  std::variant<ChatCompletionAllowedToolsChoice, ChatCompletionNamedToolChoice, ChatCompletionNamedToolChoiceCustom,
               ChatCompletionToolChoiceMode>
      value;
};
DADID_JSON_READ_RECORD(ChatCompletionToolChoiceOption);

struct ResponseFormatJsonSchema {
  std::optional<std::string> description;
  std::string name;
  nlohmann::json schema;  // required; null is held as null
  // Unset, false and true stay three separate states.
  std::optional<bool> strict;
};
DADID_JSON_READ_RECORD(ResponseFormatJsonSchema);

struct ResponseFormatText {};
DADID_JSON_READ_RECORD(ResponseFormatText);
struct ResponseFormatJsonObject {};
DADID_JSON_READ_RECORD(ResponseFormatJsonObject);
struct ResponseFormatJsonSchemaVariant {
  ResponseFormatJsonSchema json_schema;
};
DADID_JSON_READ_RECORD(ResponseFormatJsonSchemaVariant);

struct ResponseFormat {
  // Order of kResponseTags; a default-constructed format is text.
  std::variant<ResponseFormatText, ResponseFormatJsonObject, ResponseFormatJsonSchemaVariant> value;
};
DADID_JSON_READ_RECORD(ResponseFormat);

}  // namespace qx_slm::api
