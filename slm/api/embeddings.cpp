/*
 * Decodes embedding requests and writes the answers, with vectors as float arrays or base64. The
 * answer can be produced in two ways: through the record tables, from an EmbeddingList, or by
 * write_embedding_list, which fills one buffer by hand. Both have to give the same text, so a
 * change of keys or their order in the tables must be repeated in the literals further down. The
 * hand-written path first computes an upper bound for the size and then writes without further
 * checks, which makes that sum the thing to keep right.
 */
#include "slm/api/embeddings.hpp"

#include "slm/api/records_detail.hpp"

#include <dadid_json/float_writer.hpp>
#include <dadid_json/writer.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace qx_slm::api {

namespace {

using Req = CreateEmbeddingRequest;
constexpr auto kEmbeddingRequest =
    json::record<Req>("CreateEmbeddingRequest", json::required("model", &Req::model),
                      json::required("input", &Req::input), json::optional("encoding_format", &Req::encoding_format),
                      json::optional("user", &Req::user), json::optional("dimensions", &Req::dimensions))
        .exact_positional();
// The order index, object, embedding is the order in the answer and is repeated in
// write_embedding_list.
constexpr auto kItem = json::record<EmbeddingItem>("EmbeddingItem", json::required("index", &EmbeddingItem::index),
                                                   json::required("object", &EmbeddingItem::object),
                                                   json::required("embedding", &EmbeddingItem::embedding));
constexpr auto kEmbeddingUsage = json::record<EmbeddingUsage>("EmbeddingUsage",
                                                     json::required("prompt_tokens", &EmbeddingUsage::prompt_tokens),
                                                     json::required("total_tokens", &EmbeddingUsage::total_tokens));
constexpr auto kList = json::record<EmbeddingList>(
    "EmbeddingList", json::required("object", &EmbeddingList::object), json::required("model", &EmbeddingList::model),
    json::required("data", &EmbeddingList::data), json::required("usage", &EmbeddingList::usage));

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

DADID_JSON_READ_RECORD_IMPL(CreateEmbeddingRequest, kEmbeddingRequest)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingItem, kItem)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingUsage, kEmbeddingUsage)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingList, kList)

bool json_read(json::Reader& reader, EmbeddingInput& value) {
  // The order decides ambiguous input: an empty array fits all three list forms, and the list of
  // texts comes first.
  return json::read_untagged(reader, "EmbeddingInput", detail::untagged_alternative<0>(value.value),
                             detail::untagged_alternative<1>(value.value),
                             detail::untagged_alternative<2>(value.value),
                             detail::untagged_alternative<3>(value.value));
}

// Base64 text goes out as a JSON string and floats as an array; an empty float vector gives "[]".
void json_write(std::string& out, const EmbeddingVector& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    json::append_string(out, *text);
    return;
  }
  const auto& floats = std::get<std::vector<float>>(value.value);
  out.push_back('[');
  for (std::size_t i = 0; i < floats.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_float(out, floats[i]);
  }
  out.push_back(']');
}

std::expected<CreateEmbeddingRequest, json::DecodeError> decode_embedding_request(std::string_view body) {
  return json::read_text<CreateEmbeddingRequest>(body);
}

namespace embeddings {

namespace {

// The two base64 characters of every 12-bit value: a 3-byte group is two
// lookups instead of four, which is most of writing a base64 answer.
constexpr auto kPairs = [] {
  // Entry v takes the characters at 2v and 2v+1. For v = 128, the high six bits are 2 and the low
  // six are 0, giving "CA".
  std::array<char, 2 * 4096> t{};
  for (std::size_t v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}();

// Base64 of the vector's little-endian bytes at `p`; returns the end.
char* put_base64(char* p, std::span<const float> vector) {
  const std::size_t size = vector.size() * 4;
  // Declared outside the branch because `bytes` may point into it until the end of the function.
  std::string swapped;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(vector.data());
  // The output is defined as little-endian, so other hosts first lay out each float's bytes from
  // lowest to highest.
  if constexpr (std::endian::native != std::endian::little) {
    swapped.resize(size);
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
      for (std::size_t k = 0; k < 4; ++k) swapped[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
    bytes = reinterpret_cast<const unsigned char*>(swapped.data());
  }
  std::size_t i = 0;
  // One 4-byte load per group while a fourth byte is there to read.
  for (; i + 4 <= size; i += 3) {
    std::uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    // The swap puts the first byte on top, so the shift by 8 drops the fourth byte and leaves the
    // group's three in order. That fourth byte is read again as the start of the next group.
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    const std::uint32_t n = word >> 8;
    std::memcpy(p, &kPairs[2 * (n >> 12)], 2);
    std::memcpy(p + 2, &kPairs[2 * (n & 0xFFF)], 2);
    p += 4;
  }
  // Runs at most once, when the size is a multiple of 3 and the last group has no fourth byte to
  // load. Three floats are 12 bytes: the loop above stops at 9 and this one takes the rest.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    std::memcpy(p, &kPairs[2 * (n >> 12)], 2);
    std::memcpy(p + 2, &kPairs[2 * (n & 0xFFF)], 2);
    p += 4;
  }
  const std::size_t left = size - i;
  if (left != 0) {
    // One byte left gives two characters and "==", two give three and "=". For [1.0] the bytes are
    // 00 00 80 3F: the first three become "AACA" and the lone 3F becomes "Pw==".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    *p++ = kAlphabet[(n >> 18) & 63];
    *p++ = kAlphabet[(n >> 12) & 63];
    *p++ = left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
  return p;
}

// Exact, not just a bound: bytes are rounded up to whole groups of 3, each giving 4 characters.
// One float gives (4 + 2) / 3 * 4 = 8, and none gives 0. The division must come before the
// multiplication.
std::size_t base64_size(std::size_t floats) { return (floats * 4 + 2) / 3 * 4; }

// Returns the new end and checks no limit; the caller must have left room.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Ten characters hold the largest 32-bit value, 4294967295, so the conversion cannot run out of
// space.
char* put_number(char* p, std::uint32_t n) { return std::to_chars(p, p + 10, n).ptr; }

}  // namespace

std::string encode_embedding_base64(std::span<const float> vector) {
  std::string out;
  out.resize_and_overwrite(base64_size(vector.size()),
                           [&](char* p, std::size_t) { return static_cast<std::size_t>(put_base64(p, vector) - p); });
  return out;
}

std::string write_embedding_list(std::string_view model, std::span<const std::vector<float>> vectors, bool base64,
                                 EmbeddingUsage usage) {
  // The model name goes through the JSON string writer (it may need
  // escapes); the rest is fixed text, numbers and the vectors.
  std::string name;
  json::append_string(name, model);
  // These pieces hold the keys in table order. The local kItem hides the record table of the same
  // name.
  constexpr std::string_view kHead = R"({"object":"list","model":)";
  constexpr std::string_view kData = R"(,"data":[)";
  constexpr std::string_view kItem = R"({"index":)";
  constexpr std::string_view kEmbedding = R"(,"object":"embedding","embedding":)";
  constexpr std::string_view kUsage = R"(],"usage":{"prompt_tokens":)";
  constexpr std::string_view kTotal = R"(,"total_tokens":)";
  // The two tens are for the digits of the usage numbers and the 2 for the closing "}}".
  std::size_t bound = kHead.size() + name.size() + kData.size() + kUsage.size() + kTotal.size() + 10 + 10 + 2;
  for (const auto& v : vectors) {
    // Per item: 1 for a comma, 10 for the digits of the index and 1 for the closing brace.
    bound += 1 + kItem.size() + 10 + kEmbedding.size() + 1;
    // The 2 covers the quotes or the brackets, and each float gets one more character for its
    // comma. Any text added to the writer below needs its share here, or it would run past the
    // buffer.
    bound += base64 ? base64_size(v.size()) + 2 : v.size() * (json::kMaxFloatChars + 1) + 2;
  }
  std::string out;
  out.resize_and_overwrite(bound, [&](char* const start, std::size_t) {
    char* p = put(start, kHead);
    p = put(p, name);
    p = put(p, kData);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = put(p, kItem);
      p = put_number(p, static_cast<std::uint32_t>(i));
      p = put(p, kEmbedding);
      const auto& v = vectors[i];
      if (base64) {
        *p++ = '"';
        // Written between plain quotes, since no base64 character needs a JSON escape.
        p = put_base64(p, v);
        *p++ = '"';
      } else {
        *p++ = '[';
        for (std::size_t k = 0; k < v.size(); ++k) {
          if (k != 0) *p++ = ',';
          p = json::write_float(p, v[k]);
        }
        *p++ = ']';
      }
      *p++ = '}';
    }
    p = put(p, kUsage);
    p = put_number(p, usage.prompt_tokens);
    p = put(p, kTotal);
    p = put_number(p, usage.total_tokens);
    p = put(p, "}}");
    // The length really written, which cuts off the unused part of the bound.
    return static_cast<std::size_t>(p - start);
  });
  return out;
}

}  // namespace embeddings

}  // namespace qx_slm::api
