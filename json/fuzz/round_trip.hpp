#pragma once

// The record promise the JSON drivers check: a record read from any text is
// written, and the written text reads back to an equal record that writes the
// same; a refusal always says why.

#include <string>
#include <string_view>

#include "dadid_json/record.hpp"
#include "fuzz_support.hpp"

namespace dadid::fuzz {

template <class T>
void round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (first) {
    const std::string written = json::write(*first);
    auto second = json::read_text<T>(written);
    check(second.has_value());
    check(*second == *first);
    check(json::write(*second) == written);
  } else {
    check(!first.error().message.empty());
  }
  // Bodies take the same records; their errors may carry a path.
  (void)json::read_body<T>(text);
}

}  // namespace dadid::fuzz
