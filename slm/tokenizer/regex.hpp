#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slm/core/error.hpp"

namespace qx_slm::tokenizer {

// A compiled Oniguruma pattern over UTF-8 (the pre-tokenizer patterns need look-ahead).
// Matching is thread-safe.
class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);

  // Byte ranges [begin, end) of the successive non-overlapping, non-empty matches.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx_slm::tokenizer
