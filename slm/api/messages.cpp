/*
 * Reads chat messages of six roles from JSON and gives back each one's role name and plain text.
 * The "role" key selects the variant alternative, whose record table then reads the other keys.
 * Developer, system and tool contents share one template that accepts a string or a list of text
 * parts, while user and assistant contents have readers of their own. message_role and
 * message_text work on the finished variant, so they depend on its order and on the shape of each
 * content.
 */
#include "slm/api/messages.hpp"

#include "slm/api/records_detail.hpp"

namespace qx_slm::api {

namespace {

using Developer = ChatCompletionRequestDeveloperMessage;
using System = ChatCompletionRequestSystemMessage;
using User = ChatCompletionRequestUserMessage;
using Assistant = ChatCompletionRequestAssistantMessage;
using Tool = ChatCompletionRequestToolMessage;
using Function = ChatCompletionRequestFunctionMessage;

constexpr auto kDeveloper = json::record<Developer>("ChatCompletionRequestDeveloperMessage",
                                                    json::required("content", &Developer::content),
                                                    json::optional("name", &Developer::name))
                                .exact_positional();
constexpr auto kSystem = json::record<System>("ChatCompletionRequestSystemMessage",
                                              json::required("content", &System::content),
                                              json::optional("name", &System::name))
                             .exact_positional();
constexpr auto kUser = json::record<User>("ChatCompletionRequestUserMessage", json::required("content", &User::content),
                                          json::optional("name", &User::name))
                           .exact_positional();
// No key is required, so a message with only tool calls is accepted, and so is one with nothing
// but its role. Code using it must check `content` before reading it.
constexpr auto kAssistant =
    json::record<Assistant>("ChatCompletionRequestAssistantMessage", json::optional("content", &Assistant::content),
                            json::optional("refusal", &Assistant::refusal), json::optional("name", &Assistant::name),
                            json::optional("audio", &Assistant::audio),
                            json::optional("tool_calls", &Assistant::tool_calls),
                            json::optional("function_call", &Assistant::function_call))
        .exact_positional();
constexpr auto kToolMessage = json::record<Tool>("ChatCompletionRequestToolMessage", json::required("content", &Tool::content),
                                          json::required("tool_call_id", &Tool::tool_call_id))
                           .exact_positional();
// The reverse of the other named messages: here "name" is required and "content" may be absent.
constexpr auto kFunction = json::record<Function>("ChatCompletionRequestFunctionMessage",
                                                  json::optional("content", &Function::content),
                                                  json::required("name", &Function::name))
                               .exact_positional();

// message_role indexes this list with the variant's index, so the order must be that of the
// alternatives in ChatCompletionRequestMessage. A role put in the wrong place would give messages
// a false name.
constexpr std::string_view kRoles[] = {"developer", "system", "user", "assistant", "tool", "function"};
constexpr std::string_view kTextTag[] = {"text"};

// A list of parts of a one-variant union tagged "text".
struct TextOnlyPart {
  // The plain text part's own record knows nothing of "type". This wrapper gives list elements a
  // reader that demands the tag, and it is dropped once the list is read.
  ChatCompletionRequestMessageContentPartText text;
};
bool json_read(json::Reader& reader, TextOnlyPart& value) {
  // The tag's index is ignored because the list has a single tag.
  return json::read_internally_tagged(
      reader, json::TagSpec{"type", kTextTag, "internally tagged enum ChatCompletionRequestMessageContentPart"},
      [&](std::size_t, json::Reader& held) {
        return json::Codec<ChatCompletionRequestMessageContentPartText>::read(held, value.text);
      });
}

template <class Content>
bool read_text_only(json::Reader& reader, Content& out, std::string_view type_name) {
  // Tries the string first, then the list. Each attempt reads into a local and sets `out` only
  // after it succeeded, so a failed attempt leaves no half-read content behind.
  return json::read_untagged(
      reader, type_name,
      [&](json::Reader& r) {
        std::string text;
        if (!r.read_string(text)) return false;
        out.value = std::move(text);
        return true;
      },
      [&](json::Reader& r) {
        std::vector<TextOnlyPart> parts;
        if (!json::Codec<std::vector<TextOnlyPart>>::read(r, parts)) return false;
        std::vector<ChatCompletionRequestMessageContentPartText> texts;
        texts.reserve(parts.size());
        // Strips the wrappers, as the content stores bare text parts; the strings are moved, not
        // copied.
        for (auto& p : parts) texts.push_back(std::move(p.text));
        out.value = std::move(texts);
        return true;
      });
}

template <class Content>
std::string text_of(const Content& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  std::string out;
  // Parts are joined with no separator, so "a" and "b" give "ab". Every part counts here, since
  // these lists can hold text only.
  for (const auto& part : std::get<1>(content.value)) out += part.text;
  return out;
}

}  // namespace

bool json_read(json::Reader& reader, ChatCompletionRequestDeveloperMessageContent& value) {
  return read_text_only(reader, value, "ChatCompletionRequestDeveloperMessageContent");
}
bool json_read(json::Reader& reader, ChatCompletionRequestSystemMessageContent& value) {
  return read_text_only(reader, value, "ChatCompletionRequestSystemMessageContent");
}
bool json_read(json::Reader& reader, ChatCompletionRequestToolMessageContent& value) {
  return read_text_only(reader, value, "ChatCompletionRequestToolMessageContent");
}

DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestDeveloperMessage, kDeveloper)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestSystemMessage, kSystem)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestUserMessage, kUser)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestAssistantMessage, kAssistant)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestToolMessage, kToolMessage)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionRequestFunctionMessage, kFunction)

bool json_read(json::Reader& reader, ChatCompletionRequestMessage& value) {
  return detail::read_tagged_records(
      reader, value.value, json::TagSpec{"role", kRoles, "internally tagged enum ChatCompletionRequestMessage"});
}

// The view points at a string literal and stays valid after the message is gone.
std::string_view message_role(const ChatCompletionRequestMessage& message) { return kRoles[message.value.index()]; }

std::string message_text(const ChatCompletionRequestMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Chosen at compile time for each message type, as the contents differ in shape and one
        // body would not compile for all.
        if constexpr (std::is_same_v<M, User>) {
          return user_content_text(m.content);
        } else if constexpr (std::is_same_v<M, Assistant>) {
          // Only `content` counts: a message with just tool calls, or with its refusal in the
          // separate `refusal` field, gives an empty string.
          return m.content ? assistant_content_text(*m.content) : std::string();
        } else if constexpr (std::is_same_v<M, Function>) {
          return m.content.value_or(std::string());
        } else {
          // Developer, system and tool messages end here. A new message type would too, and then
          // needs a content that is a string or a list of parts with `text`.
          return text_of(m.content);
        }
      },
      message.value);
}

}  // namespace qx_slm::api
