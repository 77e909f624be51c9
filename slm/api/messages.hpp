#pragma once

// The messages of a chat request: a union of six records keyed by `role`,
// and the text-only contents of developer, system and tool messages.

#include "slm/api/content_parts.hpp"

#include <dadid_json/record.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx_slm::api {

// One text or a list of text parts; the three roles differ only in the
// message that refuses them.
struct ChatCompletionRequestDeveloperMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPartText>> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestDeveloperMessageContent);
struct ChatCompletionRequestSystemMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPartText>> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestSystemMessageContent);
struct ChatCompletionRequestToolMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPartText>> value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestToolMessageContent);

struct ChatCompletionRequestDeveloperMessage {
  ChatCompletionRequestDeveloperMessageContent content;
  std::optional<std::string> name;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestDeveloperMessage);

struct ChatCompletionRequestSystemMessage {
  ChatCompletionRequestSystemMessageContent content;
  std::optional<std::string> name;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestSystemMessage);

struct ChatCompletionRequestUserMessage {
  ChatCompletionRequestUserMessageContent content;
  std::optional<std::string> name;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestUserMessage);

struct ChatCompletionRequestAssistantMessage {
  std::optional<ChatCompletionRequestAssistantMessageContent> content;
  std::optional<std::string> refusal;
  std::optional<std::string> name;
  std::optional<ChatCompletionRequestAssistantMessageAudio> audio;
  std::optional<std::vector<ChatCompletionMessageToolCalls>> tool_calls;
  std::optional<FunctionCall> function_call;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestAssistantMessage);

struct ChatCompletionRequestToolMessage {
  ChatCompletionRequestToolMessageContent content;
  std::string tool_call_id;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestToolMessage);

struct ChatCompletionRequestFunctionMessage {
  std::optional<std::string> content;
  std::string name;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestFunctionMessage);

// The variant is the role; the alternatives keep the order of the role values.
struct ChatCompletionRequestMessage {
  std::variant<ChatCompletionRequestDeveloperMessage, ChatCompletionRequestSystemMessage,
               ChatCompletionRequestUserMessage, ChatCompletionRequestAssistantMessage,
               ChatCompletionRequestToolMessage, ChatCompletionRequestFunctionMessage>
      value;
};
DADID_JSON_READ_RECORD(ChatCompletionRequestMessage);

// The `role` value of a message ("developer", ..., "function").
std::string_view message_role(const ChatCompletionRequestMessage& message);

// The text a message gives its prompt turn: its content as text, parts joined
// in order with nothing between them, an absent content as "".
std::string message_text(const ChatCompletionRequestMessage& message);

}  // namespace qx_slm::api
