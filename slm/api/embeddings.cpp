#include "slm/api/embeddings.hpp"

#include "slm/api/records_detail.hpp"

#include <bit>
#include <cstring>

namespace qx_slm::api {

namespace {

using Req = CreateEmbeddingRequest;
constexpr auto kRequest =
    json::record<Req>("CreateEmbeddingRequest", json::required("model", &Req::model),
                      json::required("input", &Req::input), json::optional("encoding_format", &Req::encoding_format),
                      json::optional("user", &Req::user), json::optional("dimensions", &Req::dimensions))
        .exact_positional();
constexpr auto kItem = json::record<EmbeddingItem>("EmbeddingItem", json::required("index", &EmbeddingItem::index),
                                                   json::required("object", &EmbeddingItem::object),
                                                   json::required("embedding", &EmbeddingItem::embedding));
constexpr auto kUsage = json::record<EmbeddingUsage>("EmbeddingUsage",
                                                     json::required("prompt_tokens", &EmbeddingUsage::prompt_tokens),
                                                     json::required("total_tokens", &EmbeddingUsage::total_tokens));
constexpr auto kList = json::record<EmbeddingList>(
    "EmbeddingList", json::required("object", &EmbeddingList::object), json::required("model", &EmbeddingList::model),
    json::required("data", &EmbeddingList::data), json::required("usage", &EmbeddingList::usage));

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

DADID_JSON_READ_RECORD_IMPL(CreateEmbeddingRequest, kRequest)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingItem, kItem)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingUsage, kUsage)
DADID_JSON_WRITE_RECORD_IMPL(EmbeddingList, kList)

bool json_read(json::Reader& reader, EmbeddingInput& value) {
  return json::read_untagged(reader, "EmbeddingInput", detail::untagged_alternative<0>(value.value),
                             detail::untagged_alternative<1>(value.value),
                             detail::untagged_alternative<2>(value.value),
                             detail::untagged_alternative<3>(value.value));
}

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

std::string encode_embedding_base64(std::span<const float> vector) {
  std::string bytes(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
  }
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left != 0) {
    const std::uint32_t n = (at(i) << 16) | (left == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace embeddings

}  // namespace qx_slm::api
