/*
 * Reads the tool, tool-choice and response-format parts of a chat request from JSON into the
 * structs of tools.hpp. Plain objects are described by constexpr record tables that pair a key
 * with a member pointer, and the macro lines below bind such a table to its type. Unions have
 * json_read functions written out by hand: they look up the "type" member in a tag array and hand
 * the remaining members to the reader of the variant alternative at that position. Tag arrays and
 * variant declarations must therefore keep the same order.
 */
#include "slm/api/tools.hpp"

#include "slm/api/records_detail.hpp"

namespace qx_slm::api {

namespace {

// Only the name is required. The other keys land in std::optional members, so a "strict" that was
// left out stays distinct from "strict": false.
constexpr auto kFunctionObject =
    json::record<FunctionObject>("FunctionObject", json::required("name", &FunctionObject::name),
                                 json::optional("description", &FunctionObject::description),
                                 json::optional("parameters", &FunctionObject::parameters),
                                 json::optional("strict", &FunctionObject::strict))
        .exact_positional();
// Both keys are required, so the kLark initializer in the header is no fallback for a request
// without "syntax".
constexpr auto kGrammarParam =
    json::record<CustomGrammarFormatParam>("CustomGrammarFormatParam",
                                           json::required("definition", &CustomGrammarFormatParam::definition),
                                           json::required("syntax", &CustomGrammarFormatParam::syntax))
        .exact_positional();
// The key sits beside the tag and holds an object of its own, as in
// {"type":"grammar","grammar":{"definition":"a+","syntax":"regex"}}; kGrammarParam describes the
// inner one.
constexpr auto kGrammar = json::record<CustomToolFormatGrammar>(
                              "CustomToolPropertiesFormat::Grammar",
                              json::required("grammar", &CustomToolFormatGrammar::grammar))
                              .exact_positional()
                              .struct_variant();
// The format is required even though a default-constructed one would hold the text alternative, so
// leaving it out is not a way to ask for text.
constexpr auto kCustomProperties =
    json::record<CustomToolProperties>("CustomToolProperties", json::required("name", &CustomToolProperties::name),
                                       json::optional("description", &CustomToolProperties::description),
                                       json::required("format", &CustomToolProperties::format))
        .exact_positional();
// Lists no "type" key, because the reader of ChatCompletionTools has already used it to get here.
constexpr auto kTool = json::record<ChatCompletionTool>("ChatCompletionTool",
                                                        json::required("function", &ChatCompletionTool::function))
                           .exact_positional();
constexpr auto kCustomTool = json::record<CustomToolChatCompletions>(
                                 "CustomToolChatCompletions", json::required("custom", &CustomToolChatCompletions::custom))
                                 .exact_positional();
// Unlike in kFunctionObject, "parameters" is required here, which is why the two similar shapes
// cannot share a table.
constexpr auto kFunctions =
    json::record<ChatCompletionFunctions>("ChatCompletionFunctions", json::required("name", &ChatCompletionFunctions::name),
                                          json::optional("description", &ChatCompletionFunctions::description),
                                          json::required("parameters", &ChatCompletionFunctions::parameters))
        .exact_positional();
constexpr auto kAllowedTools =
    json::record<ChatCompletionAllowedTools>("ChatCompletionAllowedTools",
                                             json::required("mode", &ChatCompletionAllowedTools::mode),
                                             json::required("tools", &ChatCompletionAllowedTools::tools))
        .exact_positional();
constexpr auto kAllowedChoice =
    json::record<ChatCompletionAllowedToolsChoice>(
        "ChatCompletionAllowedToolsChoice",
        json::required("allowed_tools", &ChatCompletionAllowedToolsChoice::allowed_tools))
        .exact_positional();
constexpr auto kFunctionName =
    json::record<FunctionName>("FunctionName", json::required("name", &FunctionName::name)).exact_positional();
constexpr auto kCustomName =
    json::record<CustomName>("CustomName", json::required("name", &CustomName::name)).exact_positional();
// The name is one level down: {"type":"function","function":{"name":"f"}} goes through this table
// and then through kFunctionName.
constexpr auto kNamedChoice =
    json::record<ChatCompletionNamedToolChoice>("ChatCompletionNamedToolChoice",
                                                json::required("function", &ChatCompletionNamedToolChoice::function))
        .exact_positional();
constexpr auto kNamedCustomChoice =
    json::record<ChatCompletionNamedToolChoiceCustom>(
        "ChatCompletionNamedToolChoiceCustom", json::required("custom", &ChatCompletionNamedToolChoiceCustom::custom))
        .exact_positional();
constexpr auto kJsonSchema =
    json::record<ResponseFormatJsonSchema>("ResponseFormatJsonSchema",
                                           json::optional("description", &ResponseFormatJsonSchema::description),
                                           json::required("name", &ResponseFormatJsonSchema::name),
                                           json::required("schema", &ResponseFormatJsonSchema::schema),
                                           json::optional("strict", &ResponseFormatJsonSchema::strict))
        .exact_positional();
// This table and kGrammar name their record after the union and its variant and add
// struct_variant(); the other tagged alternatives go by their own type name.
constexpr auto kJsonSchemaVariant =
    json::record<ResponseFormatJsonSchemaVariant>(
        "ResponseFormat::JsonSchema", json::required("json_schema", &ResponseFormatJsonSchemaVariant::json_schema))
        .exact_positional()
        .struct_variant();

// Positions are variant indices: "custom" is 1, and alternative 1 of ChatCompletionTools is
// CustomToolChatCompletions. Reordering only one side would send a body to the wrong reader.
constexpr std::string_view kToolTags[] = {"function", "custom"};
constexpr std::string_view kFormatTags[] = {"text", "grammar"};
// Three tags for a variant of four: the last alternative, the mode, is a bare string and has no
// tag.
constexpr std::string_view kChoiceTags[] = {"allowed_tools", "function", "custom"};
constexpr std::string_view kResponseTags[] = {"text", "json_object", "json_schema"};

// A variant without further keys takes whatever members were held.
bool skip_held(json::Reader& held) { return held.skip_value(); }

}  // namespace

// Types without a line here are the three empty variants and the four unions, whose json_read
// functions follow.
DADID_JSON_READ_RECORD_IMPL(FunctionObject, kFunctionObject)
DADID_JSON_READ_RECORD_IMPL(CustomGrammarFormatParam, kGrammarParam)
DADID_JSON_READ_RECORD_IMPL(CustomToolFormatGrammar, kGrammar)
DADID_JSON_READ_RECORD_IMPL(CustomToolProperties, kCustomProperties)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionTool, kTool)
DADID_JSON_READ_RECORD_IMPL(CustomToolChatCompletions, kCustomTool)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionFunctions, kFunctions)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionAllowedTools, kAllowedTools)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionAllowedToolsChoice, kAllowedChoice)
DADID_JSON_READ_RECORD_IMPL(FunctionName, kFunctionName)
DADID_JSON_READ_RECORD_IMPL(CustomName, kCustomName)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionNamedToolChoice, kNamedChoice)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionNamedToolChoiceCustom, kNamedCustomChoice)
DADID_JSON_READ_RECORD_IMPL(ResponseFormatJsonSchema, kJsonSchema)
DADID_JSON_READ_RECORD_IMPL(ResponseFormatJsonSchemaVariant, kJsonSchemaVariant)

bool json_read(json::Reader& reader, CustomToolFormatText&) { return skip_held(reader); }
// Nothing is stored, since which alternative the variant holds is already the whole answer.
bool json_read(json::Reader& reader, ResponseFormatText&) { return skip_held(reader); }
bool json_read(json::Reader& reader, ResponseFormatJsonObject&) { return skip_held(reader); }

// For {"type":"grammar",...} the tag is found at index 1 of kFormatTags, so the value becomes a
// CustomToolFormatGrammar read through kGrammar.
bool json_read(json::Reader& reader, CustomToolPropertiesFormat& value) {
  return detail::read_tagged_records(
      reader, value.value, json::TagSpec{"type", kFormatTags, "internally tagged enum CustomToolPropertiesFormat"});
}

bool json_read(json::Reader& reader, ChatCompletionTools& value) {
  return detail::read_tagged_records(reader, value.value,
                                     json::TagSpec{"type", kToolTags, "internally tagged enum ChatCompletionTools"});
}

// "text" and "json_object" end in skip_held; only "json_schema", index 2, has a body to decode.
bool json_read(json::Reader& reader, ResponseFormat& value) {
  return detail::read_tagged_records(reader, value.value,
                                     json::TagSpec{"type", kResponseTags, "internally tagged enum ResponseFormat"});
}

// Accepts two shapes, tried in the order given: a tagged object, then a bare mode string.
// {"type":"function","function":{"name":"f"}} has tag index 1 and becomes a
// ChatCompletionNamedToolChoice, while "auto" is no tagged object and is taken by the last
// alternative.
bool json_read(json::Reader& reader, ChatCompletionToolChoiceOption& value) {
  using Choice = decltype(value.value);
  // Each lambda must read from the reader it is handed, not from the outer one, because the
  // attempt runs on r and the members beside the tag come through held.
  return json::read_untagged(
      reader, "ChatCompletionToolChoiceOption",
      [&](json::Reader& r) {
        // The three tagged objects share the first three alternatives.
        return json::read_internally_tagged(
            r, json::TagSpec{"type", kChoiceTags, "internally tagged enum ChatCompletionToolChoiceOption"},
            [&](std::size_t index, json::Reader& held) {
              // The sequence limits the dispatch to alternatives 0 to 2. A further tagged object
              // needs a new entry in kChoiceTags, a longer sequence and a place before the mode,
              // which is picked below as the last index, now 4 - 1 = 3.
              return detail::read_indexed(held, value.value, index, std::make_index_sequence<3>{});
            });
      },
      detail::untagged_alternative<std::variant_size_v<Choice> - 1>(value.value));
}

}  // namespace qx_slm::api
