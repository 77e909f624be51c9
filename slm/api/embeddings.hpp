#pragma once

// The body of POST /v1/embeddings and its answer, with vectors as float
// arrays or as base64 text.

#include <dadid_json/error.hpp>
#include <dadid_json/record.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx_slm::api {

namespace json = dadid::json;

// One text, a list of texts, a list of token ids or a list of such lists,
// tried in that order.
struct EmbeddingInput {
  std::variant<std::string, std::vector<std::string>, std::vector<std::uint32_t>,
               std::vector<std::vector<std::uint32_t>>>
      value;
};
DADID_JSON_READ_RECORD(EmbeddingInput);

enum class EncodingFormat { kFloat, kBase64 };
constexpr auto json_enum(EncodingFormat) { return json::enum_spec("EncodingFormat", "float", "base64"); }

struct CreateEmbeddingRequest {
  std::string model;
  EmbeddingInput input;
  std::optional<EncodingFormat> encoding_format;  // absent means floats
  std::optional<std::string> user;
  std::optional<std::uint32_t> dimensions;  // accepted and ignored
};
DADID_JSON_READ_RECORD(CreateEmbeddingRequest);

std::expected<CreateEmbeddingRequest, json::DecodeError> decode_embedding_request(std::string_view body);

// Floats (written shortest, non-finite as null) or the base64 text.
struct EmbeddingVector {
  std::variant<std::vector<float>, std::string> value;
};
DADID_JSON_WRITE_RECORD(EmbeddingVector);

struct EmbeddingItem {
  std::uint32_t index = 0;
  std::string object = "embedding";
  EmbeddingVector embedding;
};
DADID_JSON_WRITE_RECORD(EmbeddingItem);

struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
};
DADID_JSON_WRITE_RECORD(EmbeddingUsage);

struct EmbeddingList {
  std::string object = "list";
  std::string model;
  std::vector<EmbeddingItem> data;
  EmbeddingUsage usage;
};
DADID_JSON_WRITE_RECORD(EmbeddingList);

namespace embeddings {

// The vector's IEEE 754 single-precision bytes, little-endian, in standard
// padded base64 ("AACAPw==" for [1.0]).
std::string encode_embedding_base64(std::span<const float> vector);

// The text `json::write` gives for the `EmbeddingList` of these vectors
// (index = position, floats or base64), written straight into one buffer
// sized up front: no list of items, no copy of a vector, no base64 string
// of its own.
std::string write_embedding_list(std::string_view model, std::span<const std::vector<float>> vectors, bool base64,
                                 EmbeddingUsage usage);

}  // namespace embeddings

}  // namespace qx_slm::api
