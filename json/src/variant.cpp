/*
 * Resolves a variant's tag to its position in spec.words. A string is matched by exact text, while
 * a number is taken as the position itself, and only when the reader is buffered. index is written
 * only on success, so callers must not use it after a false return.
 */
#include "dadid_json/variant.hpp"

namespace dadid::json::detail {

bool read_tag(Reader& r, const TagSpec& spec, std::size_t& index) {
  const auto type = r.peek();
  if (type == Reader::Type::kString) {
    std::string_view word;
    if (!r.read_string_view(word)) return false;
    for (std::size_t i = 0; i < spec.words.size(); ++i) {
      if (spec.words[i] == word) {
        index = i;
        return true;
      }
    }
    return r.fail(unknown_variant(word, spec.words));
  }
  // A number from an unbuffered reader skips this branch and ends in the type error at the bottom.
  if (type == Reader::Type::kNumber && r.is_buffered()) {
    Reader::Number n;
    if (!r.read_number(n)) return false;
    std::uint64_t position = 0;
    switch (n.kind) {
      case Reader::Number::Kind::kInt:
        if (n.i < 0) return r.fail(fmt::format("invalid type: integer `{}`, expected variant identifier", n.i));
        position = static_cast<std::uint64_t>(n.i);
        break;
      case Reader::Number::Kind::kUInt: position = n.u; break;
      case Reader::Number::Kind::kFloat: {
        std::string f;
        append_double(f, n.f);
        return r.fail(fmt::format("invalid type: floating point `{}`, expected variant identifier", f));
      }
    }
    // Compared as 64 bits before the cast to size_t. With three words, 2 is accepted and 3
    // refused.
    if (position >= spec.words.size()) {
      return r.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", position,
                                spec.words.size()));
    }
    index = static_cast<std::size_t>(position);
    return true;
  }
  return r.fail_type("variant identifier");
}

}  // namespace dadid::json::detail
