#pragma once

// Unions on the pull reader: untagged values tried alternative by
// alternative, and unions tagged by one member of an object (or by the first
// element of an array).

#include "dadid_json/reader.hpp"
#include "dadid_json/record.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::json {

// Captures one value, then tries `alternatives` in order, each a callable
// `bool(Reader&)` reading the captured value through its own buffered
// reader. The first that reads the whole value wins; the failures of the
// others are dropped, and when none fits the only refusal is "data did not
// match any variant of untagged enum <type_name>".
template <class... Alternative>
bool read_untagged(Reader& r, std::string_view type_name, Alternative&&... alternatives) {
  std::string_view span;
  if (!r.capture_value(span)) return false;
  const auto attempt = [&](auto& alternative) {
    Reader inner = Reader::buffered(span, r);
    return alternative(inner) && inner.finish();
  };
  if ((attempt(alternatives) || ...)) return true;
  return r.fail(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// A union tagged by the member `key` of an object, or by the first element of
// an array. `words` are the tag values in variant order; `expecting` names the
// union in type refusals ("internally tagged enum X").
struct TagSpec {
  std::string_view key;
  std::span<const std::string_view> words;
  std::string_view expecting;
};

namespace detail {
// Reads a tag value: a string naming a variant; in a buffered value also the
// variant's zero-based position.
bool read_tag(Reader& r, const TagSpec& spec, std::size_t& index);
}  // namespace detail

// Reads one tagged value. The tag may stand anywhere among the members; the
// other members are captured (their nesting counts against the depth limit)
// and, once the tag is known, `read_variant(index, held)` reads the variant's
// record from a buffered reader over them: in the object form the whole
// object (the tag member is not a field of any variant record, so it is
// skipped there), in the array form the elements after the tag, as an array.
// Refusals met in the held members carry the position where this value ends.
template <class ReadVariant>
bool read_internally_tagged(Reader& r, const TagSpec& spec, ReadVariant&& read_variant) {
  const auto type = r.peek();
  if (type != Reader::Type::kObject && type != Reader::Type::kArray) return r.fail_type(spec.expecting);
  const std::string_view input = r.input();
  const std::size_t start = r.offset();
  std::size_t index = 0;
  bool tagged = false;
  std::string rest;  // array form: the elements after the tag
  if (type == Reader::Type::kObject) {
    if (!r.begin_object()) return false;
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_member(first, key);
      if (step == Reader::Step::kError) return false;
      if (step == Reader::Step::kEnd) break;
      if (key == spec.key) {
        if (tagged) return r.fail(fmt::format("duplicate field `{}`", spec.key));
        if (!detail::read_tag(r, spec, index)) return false;
        tagged = true;
        continue;
      }
      std::string_view held;
      if (!r.capture_value(held)) return false;
    }
    if (!tagged) return r.fail(fmt::format("missing field `{}`", spec.key));
  } else {
    if (!r.begin_array()) return false;
    bool first = true;
    auto step = r.next_element(first);
    if (step == Reader::Step::kError) return false;
    if (step == Reader::Step::kEnd) return r.fail(fmt::format("missing field `{}`", spec.key));
    if (!detail::read_tag(r, spec, index)) return false;
    rest.push_back('[');
    for (bool first_rest = true;;) {
      step = r.next_element(first);
      if (step == Reader::Step::kError) return false;
      if (step == Reader::Step::kEnd) break;
      std::string_view held;
      if (!r.capture_value(held)) return false;
      if (!first_rest) rest.push_back(',');
      first_rest = false;
      rest.append(held);
    }
    rest.push_back(']');
  }
  const std::string_view held =
      type == Reader::Type::kObject ? input.substr(start, r.offset() - start) : std::string_view(rest);
  Reader inner = Reader::buffered(held, r);
  if (!read_variant(index, inner) || !inner.finish()) return r.fail_from(inner);
  return true;
}

}  // namespace dadid::json
