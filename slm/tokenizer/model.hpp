#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "slm/core/error.hpp"

namespace qx_slm::tokenizer::detail {

// Largest token id a file may use; keeps the id table's size bounded.
inline constexpr std::uint32_t kMaxTokenId = (1u << 24) - 1;

struct Vocab {
  std::unordered_map<std::string, std::uint32_t> to_id;
  std::vector<std::string> to_token;  // indexed by id; holes are empty with has[id] false
  std::vector<bool> has;

  const std::string* token(std::uint32_t id) const { return id < has.size() && has[id] ? &to_token[id] : nullptr; }
  std::optional<std::uint32_t> id(std::string_view token) const;
};

// Reads a {"token": id, ...} object.
Result<Vocab> read_vocab(const nlohmann::json& value);

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenized piece.
  virtual Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  virtual const Vocab& vocab() const = 0;
};

class BpeModel final : public Model {
 public:
  static Result<std::unique_ptr<BpeModel>> load(const nlohmann::json& model);
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;
  const Vocab& vocab() const override { return vocab_; }

 private:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };
  static std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }
  void merge_word(std::vector<std::uint32_t>& symbols) const;

  Vocab vocab_;
  std::unordered_map<std::uint64_t, Merge> merges_;
  std::vector<std::int64_t> small_char_id_;  // ids of one-character tokens below U+0400, -1 if none
  std::optional<std::uint32_t> unk_id_;
  bool fuse_unk_ = false;

  // Words seen before; bounded, and only short words are kept.
  mutable std::shared_mutex cache_mutex_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> cache_;
};

class WordPieceModel final : public Model {
 public:
  static Result<std::unique_ptr<WordPieceModel>> load(const nlohmann::json& model);
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override;
  const Vocab& vocab() const override { return vocab_; }

 private:
  Vocab vocab_;
  std::uint32_t unk_id_ = 0;
  std::string prefix_;
  std::size_t max_chars_ = 100;
};

}  // namespace qx_slm::tokenizer::detail
