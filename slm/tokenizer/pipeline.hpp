#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "slm/core/error.hpp"
#include "slm/tokenizer/regex.hpp"

// The stages around the model: normalisers, pre-tokenizers, post-processor and decoder.
namespace qx_slm::tokenizer::detail {

struct NormalizerStep {
  enum class Kind { Nfc, Bert } kind = Kind::Nfc;
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};
// A Sequence is flattened; an empty list normalises nothing.
Result<std::vector<NormalizerStep>> read_normalizer(const nlohmann::json& value, int depth = 0);
std::string normalize(const std::vector<NormalizerStep>& steps, std::string_view text);

struct PreTokenizerStep {
  enum class Kind { Split, ByteLevel, Bert } kind = Kind::Split;
  std::shared_ptr<const Regex> regex;  // Split's pattern, or ByteLevel's own when use_regex
  bool add_prefix_space = false;
};
Result<std::vector<PreTokenizerStep>> read_pre_tokenizer(const nlohmann::json& value, int depth = 0);
// Splits text through every step and hands each final, non-empty piece to
// `emit` in order, without keeping the pieces.
Result<void> pre_tokenize(const std::vector<PreTokenizerStep>& steps, std::string_view text,
                          const std::function<Result<void>(std::string_view)>& emit);

// The byte-level alphabet: every byte has a printable character.
const std::array<std::string, 256>& byte_to_char();

struct TemplateItem {
  bool is_sequence = false;
  std::string special;  // name in the special-token table when !is_sequence
  std::uint32_t type_id = 0;
};
struct TemplateSpecial {
  std::vector<std::uint32_t> ids;
};
struct PostProcessor {
  enum class Kind { None, ByteLevel, Template } kind = Kind::None;
  std::vector<TemplateItem> single;
  std::vector<std::pair<std::string, TemplateSpecial>> specials;
  const TemplateSpecial* special(const std::string& name) const;
  // Ids the template adds around one sequence.
  std::size_t added_tokens() const;
};
Result<PostProcessor> read_post_processor(const nlohmann::json& value);

struct Decoder {
  enum class Kind { None, ByteLevel, WordPiece } kind = Kind::None;
  std::string prefix = "##";
  bool cleanup = true;
};
Result<Decoder> read_decoder(const nlohmann::json& value);
std::string decode_tokens(const Decoder& decoder, const std::vector<std::string_view>& tokens);

}  // namespace qx_slm::tokenizer::detail
