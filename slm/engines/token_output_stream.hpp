#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::engines {

// Turns sampled token ids into text that is safe to show: a piece is released
// once the decoded text has grown and ends in a letter or digit, so partial
// characters, trailing white space and punctuation wait for a later token.
class TokenOutputStream {
 public:
  explicit TokenOutputStream(tokenizer::Tokenizer tokenizer);

  // Records one id; returns the text that became safe to show, if any.
  Result<std::optional<std::string>> next_token(std::uint32_t id);
  // The text not released yet; changes nothing.
  Result<std::optional<std::string>> decode_rest() const;
  // Id of a token text in the full vocabulary, added tokens included.
  std::optional<std::uint32_t> get_token(std::string_view text) const;
  // Back to the new state, for the next completion.
  void clear();

  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  const std::vector<std::uint32_t>& tokens() const { return tokens_; }

 private:
  Result<std::string> decode(std::span<const std::uint32_t> ids) const;
  Result<std::string> previous_text() const;

  tokenizer::Tokenizer tokenizer_;
  std::vector<std::uint32_t> tokens_;
  std::size_t window_start_ = 0;  // first id of the last released piece
  std::size_t emitted_end_ = 0;   // one past the last id whose text was released
};

}  // namespace qx_slm::engines
