/*
 * Checks how embedding requests are decoded and how embeddings are written back, as JSON floats or
 * as base64 text. Request bodies go through decode_embedding_request and are judged first by error
 * message, then by the variant index and values left in input. The encoder is held against known
 * strings and then against textbook_base64, a slow second encoder kept here. The list tests build
 * on each other: json::write is pinned to a literal string, and write_embedding_list must then
 * give the same bytes as json::write for equal model, vectors and usage.
 */
#include "slm/api/embeddings.hpp"

#include <dadid_json/record.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qx_slm::api {
namespace {

namespace json = dadid::json;

std::string embedding_message(std::string_view body) {
  auto r = decode_embedding_request(body);
  return r ? std::string("ok") : r.error().message;
}

// The input union gives this one text for each value it turns down, so a row expecting it cannot
// tell a negative token from a null or a mixed list.
const std::string kInput = "data did not match any variant of untagged enum EmbeddingInput";

TEST(EmbeddingRequest, AcceptanceAndRefusals) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // A record may come as an object or as an array. The array form has no optional places: all five
  // elements must be there, with null for an unset one, so four give "invalid length 4" while a
  // sixth is reported as trailing characters. In the object form an absent model is reported
  // before an absent input, as `{}` shows. Tokens must fit 32 unsigned bits, so 4294967296, one
  // past the largest, is refused along with -1 and 1.5.
  const Case cases[] = {
      {R"({"model":"nomic-embed-text","input":"hello"})", "ok"},
      {R"({"input":"hello"})", "missing field `model`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `input`"},
      {R"({"model":"m","input":null})", kInput},
      {R"({"model":"m","input":[]})", "ok"},
      {R"({"model":"m","input":[1,2,3]})", "ok"},
      {R"({"model":"m","input":[[1],[2]]})", "ok"},
      {R"({"model":"m","input":["a",1]})", kInput},
      {R"({"model":"m","input":[-1]})", kInput},
      {R"({"model":"m","input":[1.5]})", kInput},
      {R"({"model":"m","input":[4294967296]})", kInput},
      {R"({"model":"m","input":{"a":1}})", kInput},
      {R"({"model":"m","input":"x","encoding_format":"BASE64"})",
       "unknown variant `BASE64`, expected one of `float`, `base64`"},
      {R"({"model":"m","input":"x","encoding_format":null})", "ok"},
      {R"({"model":"m","input":"x","dimensions":64})", "ok"},
      {R"({"model":"m","input":"x","dimensions":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(["nomic-embed-text","hello",null,null,null])", "ok"},
      {R"(["nomic-embed-text","hello",null,null])", "invalid length 4, expected struct CreateEmbeddingRequest with 5 elements"},
      {R"(["m","hello",null,null,null,null])", "trailing characters"},
      {R"("m")", "invalid type: string \"m\", expected struct CreateEmbeddingRequest"},
      {R"({"model":"m","input":"x"} {})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(embedding_message(c.body), c.expected) << c.body;
}

TEST(EmbeddingRequest, InputForms) {
  auto text = decode_embedding_request(R"({"model":"m","input":"hello"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<0>(text->input.value), "hello");
  EXPECT_FALSE(text->encoding_format);
  auto empty = decode_embedding_request(R"({"model":"m","input":[]})");
  ASSERT_TRUE(empty);
  // An empty array has no element to tell the list forms apart, so the decoder settles on index 1,
  // ahead of the token list at 2 and the list of token lists at 3.
  EXPECT_EQ(empty->input.value.index(), 1u);
  auto tokens = decode_embedding_request(R"({"model":"m","input":[1,4294967295]})");
  ASSERT_TRUE(tokens);
  // 4294967295 is the largest 32-bit unsigned value and must arrive without wrapping or rounding.
  EXPECT_EQ(std::get<2>(tokens->input.value), (std::vector<std::uint32_t>{1, 4294967295u}));
  auto lists = decode_embedding_request(R"({"model":"m","input":[[1],[]],"encoding_format":"base64"})");
  ASSERT_TRUE(lists);
  // The empty inner list is accepted too; the first element, itself an array, rules out the flat
  // token form.
  EXPECT_EQ(lists->input.value.index(), 3u);
  EXPECT_EQ(lists->encoding_format, EncodingFormat::kBase64);
}

TEST(EmbeddingBase64, LittleEndianFloatBytes) {
  const std::vector<float> one{1.0f};
  // 1.0f is 0x3F800000, stored low byte first as 00 00 80 3F. The first three bytes give "AACA";
  // the single byte left over gives "Pw" and two padding signs.
  EXPECT_EQ(embeddings::encode_embedding_base64(one), "AACAPw==");
  // No bytes means no groups, so there is no padding either.
  EXPECT_EQ(embeddings::encode_embedding_base64({}), "");
  // 00 00 80 3F | 00 00 00 C0 | 00 00 C0 7F (quiet NaN keeps its bits)
  const std::vector<float> three{1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(embeddings::encode_embedding_base64(three), "AACAPwAAAMAAAMB/");
  for (std::size_t n = 0; n < 7; ++n) {
    const std::vector<float> v(n, 0.5f);
    // Every started group of three bytes costs four characters: two floats are 8 bytes, (8 + 2) /
    // 3 = 3 groups, 12 characters.
    EXPECT_EQ(embeddings::encode_embedding_base64(v).size(), 4 * ((4 * n + 2) / 3));
  }
}

// Bit by bit, as the encoding is defined: the reference the fast encoder
// must match.
std::string textbook_base64(const std::vector<float>& v) {
  std::vector<unsigned char> bytes;
  for (const float f : v) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting takes the low byte first whatever the host's byte order, so the reference does not
    // depend on the memory layout of a float.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(bits >> (8 * k)));
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold just one or two bytes; n says how many are real.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? bytes[i + k] : 0);
    // n bytes fill n + 1 characters and the rest is padding: one byte gives two characters and
    // "==", two give three and "=". The absent bytes were shifted in as zeros, so the shifts 18,
    // 12, 6 and 0 hold for short groups as well.
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Every length up to 300 floats (each padding) of random bit patterns, and a
// vector whose 3-byte groups take every 12-bit value in either half.
TEST(EmbeddingBase64, MatchesTheTextbookEncoding) {
  std::mt19937 gen(11);
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<float> v(n);
    // Raw generator output also yields NaN and subnormal patterns. The comparison is between
    // strings, so NaN never being equal to itself does not matter.
    for (auto& f : v) f = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    ASSERT_EQ(embeddings::encode_embedding_base64(v), textbook_base64(v)) << n;
  }
  std::vector<unsigned char> bytes;
  for (std::uint32_t x = 0; x < 4096; ++x) {
    // x sits in the upper 12 bits and its complement in the lower 12: x = 1 gives 0x001FFE, bytes
    // 00 1F FE. The 4096 groups make 12288 bytes, exactly 3072 floats, so nothing is lost in the
    // division below.
    const std::uint32_t group = (x << 12) | (4095 - x);
    for (int k = 2; k >= 0; --k) bytes.push_back(static_cast<unsigned char>(group >> (8 * k)));
  }
  std::vector<float> every(bytes.size() / 4);
  std::memcpy(every.data(), bytes.data(), every.size() * 4);
  EXPECT_EQ(embeddings::encode_embedding_base64(every), textbook_base64(every));
}

TEST(EmbeddingList, WrittenInKeyOrderInEitherForm) {
  EmbeddingList list;
  list.model = "nomic-embed-text";
  // Floats are written with the shortest digits that identify the float: 0.1f must come out as
  // 0.1, not as the longer digits of its value widened to double.
  list.data.push_back(EmbeddingItem{0, "embedding", EmbeddingVector{std::vector<float>{1.0f, 0.1f, -2.5e-7f}}});
  // JSON has no infinity, so the writer puts null in its place and the vector keeps its length.
  list.data.push_back(EmbeddingItem{1, "embedding", EmbeddingVector{std::vector<float>{
                                                         std::numeric_limits<float>::infinity(), 3e38f}}});
  list.data.push_back(EmbeddingItem{2, "embedding", EmbeddingVector{embeddings::encode_embedding_base64(
                                                         std::vector<float>{1.0f})}});
  list.usage = EmbeddingUsage{4, 4};
  EXPECT_EQ(json::write(list),
            R"({"object":"list","model":"nomic-embed-text","data":[)"
            R"({"index":0,"object":"embedding","embedding":[1.0,0.1,-2.5e-7]},)"
            R"({"index":1,"object":"embedding","embedding":[null,3e38]},)"
            R"({"index":2,"object":"embedding","embedding":"AACAPw=="}],)"
            R"("usage":{"prompt_tokens":4,"total_tokens":4}})");
}

// The one-buffer writer of the route gives the record writer's bytes: floats
// of every layout (plain, tiny, huge, negative zero, not finite), base64 of
// every padding, empty vectors, an empty list and a name that needs escapes.
TEST(EmbeddingList, TheDirectWriterMatchesTheRecordWriter) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> wide(768);
  for (auto& x : wide) x = unit(gen);
  const std::vector<std::vector<float>> mixed = {
      {1.0f, 0.1f, -2.5e-7f, 1e-45f, 3.4028235e38f, 16777216.0f, 1e16f, 0.00001f, -0.0f, 0.0f},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), -1.0f / 3.0f},
      {},
      {0.5f},
      {0.5f, 0.25f},
      {0.5f, 0.25f, 0.125f},
      wide,
  };
  // The \xff byte is not valid UTF-8, so both writers must also treat malformed model names alike.
  for (const auto& [model, vectors] : std::vector<std::pair<std::string, std::vector<std::vector<float>>>>{
           {"nomic-embed-text", mixed}, {"a\"b\n\xff", {{1.0f}}}, {"nomic-embed-text-query", {}}}) {
    for (const bool base64 : {false, true}) {
      EmbeddingList list;
      list.model = model;
      for (std::size_t i = 0; i < vectors.size(); ++i) {
        EmbeddingVector v;
        if (base64) {
          v.value = embeddings::encode_embedding_base64(vectors[i]);
        } else {
          v.value = vectors[i];
        }
        list.data.push_back(EmbeddingItem{static_cast<std::uint32_t>(i), "embedding", std::move(v)});
      }
      // The seven mixed vectors give 3584 prompt tokens and the empty list gives 0; the total is
      // the largest 32-bit value, ten digits long.
      list.usage = EmbeddingUsage{static_cast<std::uint32_t>(vectors.size() * 512), 4294967295u};
      EXPECT_EQ(embeddings::write_embedding_list(model, vectors, base64, list.usage), json::write(list))
          << model << " base64=" << base64;
    }
  }
}

}  // namespace
}  // namespace qx_slm::api
