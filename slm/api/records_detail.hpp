#pragma once

// Small helpers shared by the record families of this folder.

#include <dadid_json/record.hpp>
#include <dadid_json/variant.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

namespace qx_slm::api::detail {

namespace json = dadid::json;

// Reads alternative `I` of `out`'s variant from `r` with its own codec.
template <std::size_t I, class Variant>
bool read_alternative(json::Reader& r, Variant& out) {
  std::variant_alternative_t<I, Variant> value{};
  if (!json::Codec<std::variant_alternative_t<I, Variant>>::read(r, value)) return false;
  out.template emplace<I>(std::move(value));
  return true;
}

// Reads the variant chosen by a tag: alternative `index` of `out`.
template <class Variant, std::size_t... I>
bool read_indexed(json::Reader& r, Variant& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_alternative<I>(r, out), true) : false) || ...);
  return ok;
}

// A union tagged by `type` whose variants each hold one record, in order.
template <class Variant>
bool read_tagged_records(json::Reader& r, Variant& out, const json::TagSpec& spec) {
  return json::read_internally_tagged(r, spec, [&](std::size_t index, json::Reader& held) {
    return read_indexed(held, out, index, std::make_index_sequence<std::variant_size_v<Variant>>{});
  });
}

// Untagged: alternative I read into a fresh value; assigned only when it fits.
template <std::size_t I, class Variant>
auto untagged_alternative(Variant& out) {
  return [&out](json::Reader& r) { return read_alternative<I>(r, out); };
}

// A text or a list of parts, tried in that order.
template <class Variant>
bool read_text_or_parts(json::Reader& r, Variant& out, std::string_view type_name) {
  return json::read_untagged(r, type_name, untagged_alternative<0>(out), untagged_alternative<1>(out));
}

}  // namespace qx_slm::api::detail
