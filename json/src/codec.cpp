/*
 * Words the refusals for a value that names no known choice, and passes text and errors between
 * the writer and the decoder.
 */
#include "dadid_json/codec.hpp"

namespace dadid::json {

// No names gives "there are no choices", one gives "expected `a`", two give "expected one of `a`,
// `b`".
std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no choices";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  std::string s = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, {}", value, expected_one_of(names));
}

namespace detail {

std::string write_for_reading(const nlohmann::json& value) { return write_value(value); }

DecodeError internal_error(const char* what) {
  return DecodeError{fmt::format("could not read JSON: {}", what), {}, 0, 0};
}

}  // namespace detail

}  // namespace dadid::json
