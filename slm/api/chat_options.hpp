/*
 * Holds plain values for a JSON reader to fill: the structs have public fields and no methods of
 * their own. Where a setting can take more than one form, a wrapper struct holds a variant, and
 * code that uses it must ask which alternative is held. The enums are tied to their JSON texts
 * through the json_enum functions beside them.
 */
#pragma once

// The small option records of a chat request: stop texts, stream options,
// predicted output, web-search options, audio output and the older
// function-call choice. Decoded and validated only.

#include "slm/api/content_parts.hpp"

#include <dadid_json/record.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qx_slm::api {

struct StopConfiguration {
  // The two forms stay distinct: a lone string is not the same value as a list of one. A
  // default-made record holds an empty string.
  std::variant<std::string, std::vector<std::string>> value;
};
DADID_JSON_READ_RECORD(StopConfiguration);

struct ChatCompletionStreamOptions {
  // An unset flag stays distinct from an explicit false, so test for a value before reading it.
  std::optional<bool> include_usage;
  std::optional<bool> include_obfuscation;
};
DADID_JSON_READ_RECORD(ChatCompletionStreamOptions);

struct PredictionContentContent {
  std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPartText>> value;
};
DADID_JSON_READ_RECORD(PredictionContentContent);

// Adjacently tagged by `type` ("content", its one variant) and `content`.
struct PredictionContent {
  PredictionContentContent content;
};
DADID_JSON_READ_RECORD(PredictionContent);

enum class WebSearchContextSize { kLow, kMedium, kHigh };
// No enumerator is passed here, so the texts must follow the enumerators' order: kMedium is 1 and
// pairs with the text at index 1, "medium".
constexpr auto json_enum(WebSearchContextSize) {
  return json::enum_spec("WebSearchContextSize", "low", "medium", "high");
}
enum class WebSearchUserLocationType { kApproximate };
constexpr auto json_enum(WebSearchUserLocationType) {
  return json::enum_spec("WebSearchUserLocationType", "approximate");
}

struct WebSearchLocation {
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::string> timezone;
};
DADID_JSON_READ_RECORD(WebSearchLocation);

struct WebSearchUserLocation {
  WebSearchUserLocationType type = WebSearchUserLocationType::kApproximate;
  // Not optional, though its four fields are, so a location can be present with nothing filled in.
  WebSearchLocation approximate;
};
DADID_JSON_READ_RECORD(WebSearchUserLocation);

struct WebSearchOptions {
  std::optional<WebSearchContextSize> search_context_size;
  std::optional<WebSearchUserLocation> user_location;
};
DADID_JSON_READ_RECORD(WebSearchOptions);

enum class KnownVoice { kAlloy, kAsh, kBallad, kCoral, kEcho, kFable, kNova, kOnyx, kSage, kShimmer };
constexpr auto json_enum(KnownVoice) {
  return json::enum_spec("ChatCompletionAudioVoice", "alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx",
                         "sage", "shimmer");
}

// A known voice, or any other name held unchanged.
struct ChatCompletionAudioVoice {
  // A default-made voice is kAlloy, because a variant value-initialises its first alternative and
  // kAlloy is 0.
  std::variant<KnownVoice, std::string> value;
};
DADID_JSON_READ_RECORD(ChatCompletionAudioVoice);

enum class ChatCompletionAudioFormat { kWav, kAac, kMp3, kFlac, kOpus, kPcm16 };
constexpr auto json_enum(ChatCompletionAudioFormat) {
  return json::enum_spec("ChatCompletionAudioFormat", "wav", "aac", "mp3", "flac", "opus", "pcm16");
}

struct ChatCompletionAudio {
  ChatCompletionAudioVoice voice;
  ChatCompletionAudioFormat format = ChatCompletionAudioFormat::kWav;
};
DADID_JSON_READ_RECORD(ChatCompletionAudio);

// These two carry no data; which alternative the variant below holds is the whole message.
struct FunctionCallNone {};
struct FunctionCallAuto {};
struct FunctionCallFunction {
  std::string name;
};
DADID_JSON_READ_RECORD(FunctionCallFunction);

struct ChatCompletionFunctionCall {
  std::variant<FunctionCallNone, FunctionCallAuto, FunctionCallFunction> value;
};
DADID_JSON_READ_RECORD(ChatCompletionFunctionCall);

}  // namespace qx_slm::api
