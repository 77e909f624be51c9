/*
 * Decodes the smaller option objects of a chat request from JSON. Plain records are described by
 * constexpr field tables, which the DADID_JSON_READ_RECORD_IMPL lines tie to their types. Types
 * that accept several shapes have hand-written json_read overloads, which either look at the next
 * token or offer alternatives to read_untagged. The unions with fixed words share read_fixed_word,
 * which reduces each accepted spelling to an index. A reader that returns false may already have
 * written part of its target.
 */
#include "slm/api/chat_options.hpp"

#include "slm/api/records_detail.hpp"

#include <span>

namespace qx_slm::api {

namespace {

constexpr auto kStreamOptions =
    json::record<ChatCompletionStreamOptions>(
        "ChatCompletionStreamOptions", json::optional("include_usage", &ChatCompletionStreamOptions::include_usage),
        json::optional("include_obfuscation", &ChatCompletionStreamOptions::include_obfuscation))
        .exact_positional();
constexpr auto kLocation = json::record<WebSearchLocation>("WebSearchLocation",
                                                           json::optional("country", &WebSearchLocation::country),
                                                           json::optional("region", &WebSearchLocation::region),
                                                           json::optional("city", &WebSearchLocation::city),
                                                           json::optional("timezone", &WebSearchLocation::timezone))
                               .exact_positional();
constexpr auto kUserLocation =
    json::record<WebSearchUserLocation>("WebSearchUserLocation", json::required("type", &WebSearchUserLocation::type),
                                        json::required("approximate", &WebSearchUserLocation::approximate))
        .exact_positional();
constexpr auto kWebSearch =
    json::record<WebSearchOptions>("WebSearchOptions",
                                   json::optional("search_context_size", &WebSearchOptions::search_context_size),
                                   json::optional("user_location", &WebSearchOptions::user_location))
        .exact_positional();
constexpr auto kAudio = json::record<ChatCompletionAudio>("ChatCompletionAudio",
                                                          json::required("voice", &ChatCompletionAudio::voice),
                                                          json::required("format", &ChatCompletionAudio::format))
                            .exact_positional();
constexpr auto kFunctionCallFunction =
    json::record<FunctionCallFunction>("ChatCompletionFunctionCallFunction",
                                       json::required("name", &FunctionCallFunction::name))
        .exact_positional();

// With a single enumerator, decoding the tag only checks the word: the PredictionContent reader
// never branches on the result. A second enumerator would need such a branch there.
enum class PredictionType { kContent };
constexpr auto json_enum(PredictionType) { return json::enum_spec("PredictionType", "content"); }

// A fixed word of an untagged alternative: the word itself, a one-key object
// {"word": null}, or its number. `words` are indexed by that number.
bool read_fixed_word(json::Reader& r, std::span<const std::string_view> words, std::size_t& index) {
  // Leaves `index` untouched when no word matches.
  const auto find = [&](std::string_view s) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == s) {
        index = i;
        return true;
      }
    }
    return false;
  };
  switch (r.peek()) {
    case json::Reader::Type::kString: {
      std::string_view s;
      // A failed read returns at once; the "not a listed word" message is set only for a string
      // that was read but not found.
      return r.read_string_view(s) && (find(s) || r.fail("not a listed word"));
    }
    case json::Reader::Type::kNumber: {
      json::Reader::Number n;
      if (!r.read_number(n)) return false;
      // With two words, 0 and 1 pass, while 2, -1 and any number whose kind is not kInt are
      // refused.
      if (n.kind == json::Reader::Number::Kind::kInt && n.i >= 0 && static_cast<std::uint64_t>(n.i) < words.size()) {
        index = static_cast<std::size_t>(n.i);
        return true;
      }
      return r.fail("not a listed number");
    }
    case json::Reader::Type::kObject: {
      if (!r.begin_object()) return false;
      bool first = true;
      std::string_view key;
      // An empty object yields kEnd here and is refused like any other object without exactly one
      // key.
      if (r.next_member(first, key) != json::Reader::Step::kItem) return r.fail("not a one-key object");
      // The key must be looked up now, because the closing next_member call is handed the same
      // `key` again. `index` is therefore set before the null is checked and counts only if the
      // function returns true.
      if (!find(key)) return r.fail("not a listed word");
      if (!r.read_null()) return false;
      // A second key, as in {"none": null, "auto": null}, gives kItem instead of kEnd and fails.
      return r.next_member(first, key) == json::Reader::Step::kEnd || r.fail("not a one-key object");
    }
    default: return r.fail("not a listed word");
  }
}

// Positions matter: the ChatCompletionFunctionCall reader compares them with 0 and 1.
constexpr std::string_view kNoneAuto[] = {"none", "auto"};

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ChatCompletionStreamOptions, kStreamOptions)
DADID_JSON_READ_RECORD_IMPL(WebSearchLocation, kLocation)
DADID_JSON_READ_RECORD_IMPL(WebSearchUserLocation, kUserLocation)
DADID_JSON_READ_RECORD_IMPL(WebSearchOptions, kWebSearch)
DADID_JSON_READ_RECORD_IMPL(ChatCompletionAudio, kAudio)
DADID_JSON_READ_RECORD_IMPL(FunctionCallFunction, kFunctionCallFunction)

bool json_read(json::Reader& reader, StopConfiguration& value) {
  return detail::read_text_or_parts(reader, value.value, "StopConfiguration");
}

// Differs from StopConfiguration only in the target and the name passed on.
bool json_read(json::Reader& reader, PredictionContentContent& value) {
  return detail::read_text_or_parts(reader, value.value, "PredictionContentContent");
}

// Accepts ["content", X] or {"type": "content", "content": X}. In the object form the keys may
// come in either order, unknown keys are skipped and repeated ones refused.
bool json_read(json::Reader& reader, PredictionContent& value) {
  constexpr std::string_view kExpecting = "adjacently tagged enum PredictionContent";
  const auto type = reader.peek();
  PredictionType tag{};
  if (type == json::Reader::Type::kArray) {
    if (!reader.begin_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
      const auto step = reader.next_element(first);
      if (step == json::Reader::Step::kError) return false;
      // `i` equals the number of elements already read, so [] reports length 0 and ["content"]
      // reports length 1.
      if (step == json::Reader::Step::kEnd) return reader.fail(fmt::format("invalid length {}, expected {}", i, kExpecting));
      if (i == 0 ? !json::Codec<PredictionType>::read(reader, tag)
                 : !json::Codec<PredictionContentContent>::read(reader, value.content)) {
        return false;
      }
    }
    return reader.end_exact_array(2);
  }
  if (type != json::Reader::Type::kObject) return reader.fail_type(kExpecting);
  if (!reader.begin_object()) return false;
  bool have_tag = false;
  bool have_content = false;
  // Being empty also means that nothing is waiting, which works because the text of a JSON value
  // has at least one character.
  std::string_view held;  // content met before the tag
  bool first = true;
  std::string_view key;
  for (;;) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::kError) return false;
    if (step == json::Reader::Step::kEnd) break;
    if (key == "type") {
      if (have_tag) return reader.fail("duplicate field `type`");
      if (!json::Codec<PredictionType>::read(reader, tag)) return false;
      have_tag = true;
    } else if (key == "content") {
      if (have_content) return reader.fail("duplicate field `content`");
      have_content = true;
      // Content is decoded directly once the tag is known and otherwise only captured. In
      // {"content": 5, "type": "x"} the bad tag is thus reported, and the 5 is never decoded.
      if (have_tag) {
        if (!json::Codec<PredictionContentContent>::read(reader, value.content)) return false;
      } else if (!reader.capture_value(held)) {
        return false;
      }
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  // Checked before the content, so {} reports the missing `type`.
  if (!have_tag) return reader.fail("missing field `type`");
  if (!have_content) return reader.fail("missing field `content`");
  if (!held.empty()) {
    // The held text gets a reader of its own, so a failure there has to be carried over to
    // `reader` with fail_from, or the caller would not find it on the reader it passed in.
    json::Reader inner = json::Reader::buffered(held, reader);
    if (!json::Codec<PredictionContentContent>::read(inner, value.content) || !inner.finish()) {
      return reader.fail_from(inner);
    }
  }
  return true;
}

bool json_read(json::Reader& reader, ChatCompletionAudioVoice& value) {
  static constexpr auto kVoices = json_enum(KnownVoice{}).wire;
  return json::read_untagged(
      reader, "ChatCompletionAudioVoice",
      [&](json::Reader& r) {
        std::size_t index = 0;
        if (!read_fixed_word(r, kVoices, index)) return false;
        // Relies on KnownVoice's enumerators being numbered from 0 in the order of its wire words;
        // the cast itself checks nothing.
        value.value = static_cast<KnownVoice>(index);
        return true;
      },
      detail::untagged_alternative<1>(value.value));
}

bool json_read(json::Reader& reader, ChatCompletionFunctionCall& value) {
  // "none" is numbered 0 and "auto" 1; each alternative knows only its own.
  const auto fixed = [&](std::size_t want) {
    // `want` is captured by value because the parameter is gone once `fixed` returns, before the
    // inner lambda runs.
    return [&value, want](json::Reader& r) {
      std::size_t index = 0;
      // For "auto", fixed(0) reads index 1, sees that it is not 0 and returns false with `value`
      // unchanged; fixed(1) accepts the same input.
      if (!read_fixed_word(r, kNoneAuto, index) || index != want) return false;
      if (want == 0) {
        value.value = FunctionCallNone{};
      } else {
        value.value = FunctionCallAuto{};
      }
      return true;
    };
  };
  // An object such as {"name": "f"} matches neither fixed word, since "name" is not listed, and is
  // left to alternative 2.
  return json::read_untagged(reader, "ChatCompletionFunctionCall", fixed(0), fixed(1),
                             detail::untagged_alternative<2>(value.value));
}

}  // namespace qx_slm::api
