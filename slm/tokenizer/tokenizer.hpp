#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "slm/core/error.hpp"

// Tokenizers read from tokenizer.json files: exactly the parts the chat model
// (byte-level BPE) and the embedding model (BERT WordPiece) use; anything else is
// refused by name when the file is loaded.
namespace qx_slm::tokenizer {

// One encoded text. All lists have the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;       // 0 on padding
  std::vector<std::uint32_t> special_tokens_mask;  // 1 on added special and padding ids
};

enum class Direction { Left, Right };

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // absent: pad to the longest of the batch
  Direction direction = Direction::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct TruncationParams {
  std::size_t max_length = 512;
  Direction direction = Direction::Right;
};

namespace detail {
struct TokenizerData;
}

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view text);

  // Added tokens are matched first, then the rest is normalised, split and
  // tokenised; add_special_tokens applies the post-processor's template.
  // Truncation applies when the file sets it; padding is for batches only.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  // Encodes every text, then pads them as the padding settings say.
  Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts, bool add_special_tokens) const;

  // Turns ids into text. Ids the vocabulary lacks contribute nothing; with
  // skip_special_tokens, neither do added tokens marked special.
  Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // Token text to id; with_added_tokens includes the added tokens.
  std::unordered_map<std::string, std::uint32_t> get_vocab(bool with_added_tokens) const;
  std::size_t vocab_size(bool with_added_tokens) const;

  const std::optional<PaddingParams>& padding() const;
  void set_padding(std::optional<PaddingParams> padding);
  const std::optional<TruncationParams>& truncation() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

 private:
  explicit Tokenizer(std::unique_ptr<detail::TokenizerData> data);
  std::unique_ptr<detail::TokenizerData> data_;
};

}  // namespace qx_slm::tokenizer
