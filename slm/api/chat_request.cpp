/*
 * Turns the text of a chat request into a CreateChatCompletionRequest. decode_chat_request starts
 * the read, and the kRequest table decides which key fills which member and which keys must be
 * present: messages and model are required, the rest optional. The logit_bias row brings its own
 * codec, which handles null and then passes objects to StringMapCodec. The table is a compile-time
 * constant, so decoding keeps no state here between calls.
 */
#include "slm/api/chat_request.hpp"

namespace qx_slm::api {

namespace {

// An object of string keys to values; a repeated key keeps its later value.
template <class T>
struct StringMapCodec {
  // Stops at the first error and returns false, leaving in `out` the entries read so far; a caller
  // must not use the map then.
  static bool read(json::Reader& r, std::map<std::string, T>& out) {
    if (!r.begin_object()) return false;
    out.clear();
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_member(first, key);
      if (step == json::Reader::Step::kError) return false;
      if (step == json::Reader::Step::kEnd) return true;
      // The view owns no text, so the key is copied before the reader moves on to the value.
      std::string k(key);
      T value{};
      if (!json::Codec<T>::read(r, value)) return false;
      // A plain insert would keep the first value: {"50":1,"50":-1} must end with -1 under "50".
      out.insert_or_assign(std::move(k), value);
    }
  }
};

// Keeps null apart from an empty object: null leaves the optional empty, while {} gives it a map
// with no entries.
template <class T>
struct OptionalStringMapCodec {
  static bool read(json::Reader& r, std::optional<std::map<std::string, T>>& out) {
    if (r.peek() == json::Reader::Type::kNull) {
      out.reset();
      return r.read_null();
    }
    // Read into a local map, so a failure part way leaves `out` as it was.
    std::map<std::string, T> map;
    if (!StringMapCodec<T>::read(r, map)) return false;
    out = std::move(map);
    return true;
  }
};

using R = CreateChatCompletionRequest;
// Rows stand in the order of the struct's members. A positional body has no keys, so there the
// place of a row decides the field: first messages, then model. Moving a row changes what such a
// body means.
constexpr auto kRequest =
    json::record<R>(
        "CreateChatCompletionRequest", json::required("messages", &R::messages), json::required("model", &R::model),
        json::optional("modalities", &R::modalities), json::optional("verbosity", &R::verbosity),
        json::optional("reasoning_effort", &R::reasoning_effort),
        json::optional("max_completion_tokens", &R::max_completion_tokens),
        json::optional("frequency_penalty", &R::frequency_penalty),
        json::optional("presence_penalty", &R::presence_penalty),
        json::optional("web_search_options", &R::web_search_options), json::optional("top_logprobs", &R::top_logprobs),
        json::optional("response_format", &R::response_format), json::optional("audio", &R::audio),
        json::optional("store", &R::store), json::optional("stream", &R::stream), json::optional("stop", &R::stop),
        json::optional("logit_bias", &R::logit_bias).with_codec<OptionalStringMapCodec<std::int8_t>>(),
        json::optional("logprobs", &R::logprobs), json::optional("max_tokens", &R::max_tokens),
        json::optional("n", &R::n), json::optional("prediction", &R::prediction), json::optional("seed", &R::seed),
        json::optional("stream_options", &R::stream_options), json::optional("service_tier", &R::service_tier),
        json::optional("temperature", &R::temperature), json::optional("top_p", &R::top_p),
        json::optional("tools", &R::tools), json::optional("tool_choice", &R::tool_choice),
        json::optional("parallel_tool_calls", &R::parallel_tool_calls), json::optional("user", &R::user),
        json::optional("safety_identifier", &R::safety_identifier),
        json::optional("prompt_cache_key", &R::prompt_cache_key), json::optional("function_call", &R::function_call),
        json::optional("functions", &R::functions), json::optional("metadata", &R::metadata))
        .exact_positional();
// Fails the build when a row is added or dropped without changing the count. It does not notice a
// struct member that has no row.
static_assert(std::tuple_size_v<decltype(kRequest.fields)> == 34);

}  // namespace

DADID_JSON_READ_RECORD_IMPL(CreateChatCompletionRequest, kRequest)

std::expected<CreateChatCompletionRequest, json::DecodeError> decode_chat_request(std::string_view body) {
  return json::read_text<CreateChatCompletionRequest>(body);
}

}  // namespace qx_slm::api
