/*
 * Reads the contents and tool calls of chat messages from JSON, writes tool calls back, and
 * flattens contents to plain text. Each constexpr table ties JSON keys to struct fields, and the
 * macros below turn the tables into the readers and writers that the unions lean on. A union is
 * read by its "type" tag, while a content is either one string or a list of such tagged parts. The
 * two text functions at the end work on values already read and depend on the order of
 * alternatives in the variants.
 */
#include "slm/api/content_parts.hpp"

#include "slm/api/records_detail.hpp"

namespace qx_slm::api {

namespace {

constexpr auto kText = json::record<ChatCompletionRequestMessageContentPartText>(
                           "ChatCompletionRequestMessageContentPartText",
                           json::required("text", &ChatCompletionRequestMessageContentPartText::text))
                           .exact_positional();
// One table serves both reading and writing, so a key renamed here changes what is accepted and
// what is answered together.
constexpr auto kFunctionCall = json::record<FunctionCall>("FunctionCall", json::required("name", &FunctionCall::name),
                                                          json::required("arguments", &FunctionCall::arguments))
                                   .exact_positional();
// An absent "detail" stays an empty optional, which keeps it distinct from a client that sent
// "auto".
constexpr auto kImageUrl = json::record<ImageUrl>("ImageUrl", json::required("url", &ImageUrl::url),
                                                  json::optional("detail", &ImageUrl::detail))
                               .exact_positional();
// The key "image_url" is also the tag of this part, so a full part looks like
// {"type":"image_url","image_url":{"url":"..."}}. The tag is not listed in the table because the
// union's reader deals with it.
constexpr auto kImage = json::record<ChatCompletionRequestMessageContentPartImage>(
                            "ChatCompletionRequestMessageContentPartImage",
                            json::required("image_url", &ChatCompletionRequestMessageContentPartImage::image_url))
                            .exact_positional();
// "format" is required, so the kWav default in the struct is only an initial value and not a
// fallback for a missing key.
constexpr auto kInputAudio = json::record<InputAudio>("InputAudio", json::required("data", &InputAudio::data),
                                                      json::required("format", &InputAudio::format))
                                 .exact_positional();
constexpr auto kAudioPart = json::record<ChatCompletionRequestMessageContentPartAudio>(
                            "ChatCompletionRequestMessageContentPartAudio",
                            json::required("input_audio", &ChatCompletionRequestMessageContentPartAudio::input_audio))
                            .exact_positional();
// All three keys are optional and nothing here insists that one is present. Code that uses a file
// part has to check each field before reading it.
constexpr auto kFileObject = json::record<FileObject>("FileObject", json::optional("file_data", &FileObject::file_data),
                                                      json::optional("file_id", &FileObject::file_id),
                                                      json::optional("filename", &FileObject::filename))
                                 .exact_positional();
constexpr auto kFile = json::record<ChatCompletionRequestMessageContentPartFile>(
                           "ChatCompletionRequestMessageContentPartFile",
                           json::required("file", &ChatCompletionRequestMessageContentPartFile::file))
                           .exact_positional();
constexpr auto kRefusal = json::record<ChatCompletionRequestMessageContentPartRefusal>(
                              "ChatCompletionRequestMessageContentPartRefusal",
                              json::required("refusal", &ChatCompletionRequestMessageContentPartRefusal::refusal))
                              .exact_positional();
constexpr auto kAssistantAudio = json::record<ChatCompletionRequestAssistantMessageAudio>(
                                     "ChatCompletionRequestAssistantMessageAudio",
                                     json::required("id", &ChatCompletionRequestAssistantMessageAudio::id))
                                     .exact_positional();
// There is no "type" entry here: the tag belongs to ChatCompletionMessageToolCalls, which checks
// it on reading and puts it in front on writing.
constexpr auto kToolCall = json::record<ChatCompletionMessageToolCall>(
                               "ChatCompletionMessageToolCall", json::required("id", &ChatCompletionMessageToolCall::id),
                               json::required("function", &ChatCompletionMessageToolCall::function))
                               .exact_positional();
constexpr auto kCustomToolPart = json::record<CustomTool>("CustomTool", json::required("name", &CustomTool::name),
                                                      json::required("input", &CustomTool::input))
                                 .exact_positional();
// The tag for this call is "custom" but its payload key is "custom_tool", so the two strings must
// not be merged into one.
constexpr auto kCustomToolCall =
    json::record<ChatCompletionMessageCustomToolCall>(
        "ChatCompletionMessageCustomToolCall", json::required("id", &ChatCompletionMessageCustomToolCall::id),
        json::required("custom_tool", &ChatCompletionMessageCustomToolCall::custom_tool))
        .exact_positional();

// Tags stand in the order of the alternatives in the variant they select: text, image, audio,
// file. Nothing else here links a tag to its type, so a new part needs its tag at the same
// position as its alternative.
constexpr std::string_view kUserPartTags[] = {"text", "image_url", "input_audio", "file"};
constexpr std::string_view kAssistantPartTags[] = {"text", "refusal"};
// json_write for tool calls spells these two tags again in its literals, so a change here has to
// be made there too.
constexpr std::string_view kToolCallTags[] = {"function", "custom"};

}  // namespace

// The tool call types are bound to the same table twice, once to read and once to write, because
// they occur in requests as well as in answers. The content parts are bound for reading only.
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestMessageContentPartText, kText)
DADID_JSON_RECORD_IMPL(FunctionCall, kFunctionCall)
DADID_JSON_READ_RECORD_IMPL(ImageUrl, kImageUrl)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestMessageContentPartImage, kImage)
DADID_JSON_READ_RECORD_IMPL(InputAudio, kInputAudio)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestMessageContentPartAudio, kAudioPart)
DADID_JSON_READ_RECORD_IMPL(FileObject, kFileObject)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestMessageContentPartFile, kFile)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestMessageContentPartRefusal, kRefusal)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestAssistantMessageAudio, kAssistantAudio)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionMessageToolCall, kToolCall)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionMessageToolCall, kToolCall)
DADID_JSON_READ_RECORD_IMPL(CustomTool, kCustomToolPart)
DADID_JSON_WRITE_RECORD_IMPL(CustomTool, kCustomToolPart)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionMessageCustomToolCall, kCustomToolCall)
DADID_JSON_WRITE_RECORD_IMPL(ChatCompletionMessageCustomToolCall, kCustomToolCall)

bool json_read(json::Reader& reader, ChatCompletionRequestUserMessageContentPart& value) {
  return detail::read_tagged_records(
      reader, value.value,
      json::TagSpec{"type", kUserPartTags, "internally tagged enum ChatCompletionRequestUserMessageContentPart"});
}

// The variant holds the string first and the list second; user_content_text counts on that when it
// takes std::get<1>.
bool json_read(json::Reader& reader, ChatCompletionRequestUserMessageContent& value) {
  return detail::read_text_or_parts(reader, value.value, "ChatCompletionRequestUserMessageContent");
}

bool json_read(json::Reader& reader, ChatCompletionRequestAssistantMessageContentPart& value) {
  return detail::read_tagged_records(
      reader, value.value,
      json::TagSpec{"type", kAssistantPartTags, "internally tagged enum ChatCompletionRequestAssistantMessageContentPart"});
}

bool json_read(json::Reader& reader, ChatCompletionRequestAssistantMessageContent& value) {
  return detail::read_text_or_parts(reader, value.value, "ChatCompletionRequestAssistantMessageContent");
}

bool json_read(json::Reader& reader, ChatCompletionMessageToolCalls& value) {
  return detail::read_tagged_records(
      reader, value.value, json::TagSpec{"type", kToolCallTags, "internally tagged enum ChatCompletionMessageToolCalls"});
}

// Appends to `out` and keeps what is already there, so it can be used in the middle of a larger
// document.
void json_write(std::string& out, const ChatCompletionMessageToolCalls& value) {
  // The tag first, then the variant's own keys in order.
  std::string body;
  // The overload for the held alternative writes a complete object into `body`, for instance
  // {"id":"a","function":{...}}.
  std::visit([&](const auto& call) { json_write(body, call); }, value.value);
  // The index picks the tag, 0 being the function call. The literal leaves its object open because
  // the closing brace comes from `body`.
  out += value.value.index() == 0 ? R"({"type":"function")" : R"({"type":"custom")";
  // A body of two characters would be "{}", and a comma before its brace would make invalid JSON.
  if (body.size() > 2) out.push_back(',');
  // Starting at 1 skips the opening brace of `body`, so the example above ends as
  // {"type":"function","id":"a","function":{...}}.
  out.append(body, 1, std::string::npos);
}

std::string user_content_text(const ChatCompletionRequestUserMessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  std::string out;
  // A list holding only images or files yields an empty string, so an empty result does not mean
  // that the user sent nothing.
  for (const auto& part : std::get<1>(content.value)) {
    if (const auto* p = std::get_if<ChatCompletionRequestMessageContentPartText>(&part.value)) out += p->text;
  }
  return out;
}

std::string assistant_content_text(const ChatCompletionRequestAssistantMessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  std::string out;
  for (const auto& part : std::get<1>(content.value)) {
    if (const auto* p = std::get_if<ChatCompletionRequestMessageContentPartText>(&part.value)) {
      out += p->text;
    } else {
      // With two alternatives, a part that is not text must be a refusal. A third alternative
      // would make this std::get throw, so it needs its own branch first.
      out += std::get<ChatCompletionRequestMessageContentPartRefusal>(part.value).refusal;
    }
  }
  return out;
}

}  // namespace qx_slm::api
