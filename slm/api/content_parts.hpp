#pragma once

// What user and assistant messages carry: contents as one text or a list of
// parts, the assistant's audio reference and tool calls. The text part and
// `FunctionCall` are shared with every other message and with the answers.

#include <dadid_json/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx_slm::api {

namespace json = dadid::json;

struct ChatCompletionRequestMessageContentPartText {
  std::string text;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessageContentPartText);

// `arguments` stays the string it was sent as; it is never parsed.
struct FunctionCall {
  std::string name;
  std::string arguments;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};
DADID_JSON_RECORD(FunctionCall);

// ---------------------------------------------------------------- user content

enum class ImageDetail { kAuto, kLow, kHigh, kOriginal };
constexpr auto json_enum(ImageDetail) { return json::enum_spec("ImageDetail", "auto", "low", "high", "original"); }

enum class InputAudioFormat { kWav, kMp3 };
constexpr auto json_enum(InputAudioFormat) { return json::enum_spec("InputAudioFormat", "wav", "mp3"); }

struct ImageUrl {
  std::string url;
  std::optional<ImageDetail> detail;
};
DADID_JSON_READ_RECORD(ImageUrl);

struct ChatCompletionRequestMessageContentPartImage {
  ImageUrl image_url;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessageContentPartImage);

struct InputAudio {
  std::string data;  // as sent; never decoded
  InputAudioFormat format = InputAudioFormat::kWav;
};
DADID_JSON_READ_RECORD(InputAudio);

struct ChatCompletionRequestMessageContentPartAudio {
  InputAudio input_audio;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessageContentPartAudio);

struct FileObject {
  std::optional<std::string> file_data;
  std::optional<std::string> file_id;
  std::optional<std::string> filename;
};
DADID_JSON_READ_RECORD(FileObject);

struct ChatCompletionRequestMessageContentPartFile {
  FileObject file;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessageContentPartFile);

struct ChatCompletionRequestUserMessageContentPart {
  std::variant<ChatCompletionRequestMessageContentPartText, ChatCompletionRequestMessageContentPartImage,
               ChatCompletionRequestMessageContentPartAudio, ChatCompletionRequestMessageContentPartFile>
      value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestUserMessageContentPart);

struct ChatCompletionRequestUserMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestUserMessageContentPart>> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestUserMessageContent);

// The prompt text of a user content: the text, or the "text" parts joined
// with nothing between them (other parts give nothing).
std::string user_content_text(const ChatCompletionRequestUserMessageContent& content);

// ---------------------------------------------------------------- assistant

struct ChatCompletionRequestMessageContentPartRefusal {
  std::string refusal;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessageContentPartRefusal);

struct ChatCompletionRequestAssistantMessageContentPart {
  std::variant<ChatCompletionRequestMessageContentPartText, ChatCompletionRequestMessageContentPartRefusal> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestAssistantMessageContentPart);

struct ChatCompletionRequestAssistantMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestAssistantMessageContentPart>> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestAssistantMessageContent);

// The text, or every part's string (refusals included) joined in order.
std::string assistant_content_text(const ChatCompletionRequestAssistantMessageContent& content);

struct ChatCompletionRequestAssistantMessageAudio {
  std::string id;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestAssistantMessageAudio);

// ---------------------------------------------------------------- tool calls

struct ChatCompletionMessageToolCall {
  std::string id;
  FunctionCall function;
  friend bool operator==(const ChatCompletionMessageToolCall&, const ChatCompletionMessageToolCall&) = default;
};
DADID_JSON_READ_RECORD(ChatCompletionMessageToolCall);
DADID_JSON_WRITE_RECORD(ChatCompletionMessageToolCall);

struct CustomTool {
  std::string name;
  std::string input;
  friend bool operator==(const CustomTool&, const CustomTool&) = default;
};
DADID_JSON_READ_RECORD(CustomTool);
DADID_JSON_WRITE_RECORD(CustomTool);

struct ChatCompletionMessageCustomToolCall {
  std::string id;
  CustomTool custom_tool;
  friend bool operator==(const ChatCompletionMessageCustomToolCall&, const ChatCompletionMessageCustomToolCall&) =
      default;
};
DADID_JSON_READ_RECORD(ChatCompletionMessageCustomToolCall);
DADID_JSON_WRITE_RECORD(ChatCompletionMessageCustomToolCall);

// Written (in answers) as one object whose first key is `type`.
struct ChatCompletionMessageToolCalls {
  std::variant<ChatCompletionMessageToolCall, ChatCompletionMessageCustomToolCall> value;
  friend bool operator==(const ChatCompletionMessageToolCalls&, const ChatCompletionMessageToolCalls&) = default;
};
DADID_JSON_READ_RECORD(ChatCompletionMessageToolCalls);
DADID_JSON_WRITE_RECORD(ChatCompletionMessageToolCalls);

}  // namespace qx_slm::api
