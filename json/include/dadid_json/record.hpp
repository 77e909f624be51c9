#pragma once

// Records and their JSON form.
//
// A record is a plain struct plus one declaration of its JSON fields, in
// declaration order (which is also the written key order):
//
//   // header
//   struct Widget {
//     std::string id;
//     WidgetKind kind = WidgetKind::kPlain;     // default when the key is missing
//     std::optional<std::string> note;          // omitted when absent; null reads as absent
//     std::vector<std::string> tags;            // written even when empty
//     friend bool operator==(const Widget&, const Widget&) = default;
//   };
//   DADID_JSON_RECORD(Widget);                  // declares json_read/json_write/json_to_value
//
//   // enums: wire strings in declaration order, values 0..N-1
//   enum class WidgetKind { kPlain, kFancy };
//   constexpr auto json_enum(WidgetKind) { return json::enum_spec("WidgetKind", "plain", "fancy"); }
//
//   // .cpp
//   std::optional<std::string> check_widget(const Widget& w) {   // caps, in field order
//     if (w.id.size() > 512) return fmt::format("widget id exceeds {}-byte cap: {} bytes", 512, w.id.size());
//     return std::nullopt;
//   }
//   constexpr auto kWidget = json::record<Widget>("Widget",
//       json::required("id", &Widget::id),
//       json::defaulted("kind", &Widget::kind),
//       json::optional("note", &Widget::note),
//       json::required("tags", &Widget::tags).with_codec<json::BoundedList<TagLimits>>())
//       .check(&check_widget);
//   DADID_JSON_RECORD_IMPL(Widget, kWidget)
//
//   // use: the codec entry points (codec.hpp), nothing per record
//   auto w = json::read_text<Widget>(text);
//   std::string s = json::write(*w);
//
// Reading follows the shadow-record steps: every key is read first (unknown
// keys skipped without recursion, a repeated key refused, missing required
// keys named in field order), then the record's check runs (caps in field
// order, first failure wins), and only then is the record returned. A record
// may also be given positionally as an array of its values; trailing values
// after the last required field may be left off. Every field type needs a
// codec (codec.hpp; nested records have one through their hooks); a field can
// take its own codec with `.with_codec<C>()`.

#include "dadid_json/codec.hpp"
#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dadid::json {

// ---------------------------------------------------------------- fields

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R, class T, class C = Codec<T>>
struct Field {
  using Value = T;
  using FieldCodec = C;
  std::string_view key;
  T R::*member;
  bool required = false;
  bool omit_empty = false;
  bool null_when_absent = false;

  // Lists: leave the key out when the list is empty.
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  // Optionals: write the key with null when the value is absent.
  constexpr Field write_null() const {
    Field f = *this;
    f.null_when_absent = true;
    return f;
  }
  // Read and write this field with codec `C2` instead of the type's own.
  template <class C2>
  constexpr Field<R, T, C2> with_codec() const {
    return Field<R, T, C2>{key, member, required, omit_empty, null_when_absent};
  }
};

// Must be present (null only where the type itself takes null).
template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, true, false, false};
}
// May be missing or null (absent); written only when present.
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*member) {
  return Field<R, std::optional<T>>{key, member, false, false, false};
}
// May be missing: the member keeps its default initialiser.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, false, false, false};
}

template <class R, class... F>
struct RecordSpec {
  std::string_view name;
  std::tuple<F...> fields;
  std::optional<std::string> (*checker)(const R&) = nullptr;
  bool refuse_unknown = false;
  std::size_t positional_min = 0;
  bool refuse_positional = false;
  bool exact_length = false;
  std::string_view kind = "struct";

  // Caps and other checks run after the whole record was read; the first
  // message returned refuses the record (at the record's own path).
  constexpr RecordSpec check(std::optional<std::string> (*fn)(const R&)) const {
    RecordSpec s = *this;
    s.checker = fn;
    return s;
  }
  // Refuse keys the record does not know ("unknown field `x`, expected one of ...").
  constexpr RecordSpec deny_unknown_fields() const {
    RecordSpec s = *this;
    s.refuse_unknown = true;
    return s;
  }
  // Refuse the positional (array) form.
  constexpr RecordSpec objects_only() const {
    RecordSpec s = *this;
    s.refuse_positional = true;
    return s;
  }
  // Positional form: exactly one element per field, optional ones as null;
  // "invalid length k, expected struct X with N elements" when short.
  constexpr RecordSpec exact_positional() const {
    RecordSpec s = *this;
    s.exact_length = true;
    s.positional_min = sizeof...(F);
    return s;
  }
  // The record is a variant of a union: refusals name it "struct variant X".
  constexpr RecordSpec struct_variant() const {
    RecordSpec s = *this;
    s.kind = "struct variant";
    return s;
  }
  // Positional form: how many leading elements must be present (default: up
  // to the last required field).
  constexpr RecordSpec min_positional(std::size_t n) const {
    RecordSpec s = *this;
    s.positional_min = n;
    return s;
  }
};

template <class R, class... F>
constexpr RecordSpec<R, F...> record(std::string_view name, F... fields) {
  std::size_t min = 0;
  std::size_t i = 0;
  ((++i, fields.required ? (min = i) : 0), ...);
  return RecordSpec<R, F...>{name, std::tuple<F...>{fields...}, nullptr, false, min, false, false, "struct"};
}

namespace detail {

template <class R, class F>
bool read_one(Reader& r, R& out, const F& f) {
  return F::FieldCodec::read(r, out.*(f.member));
}

template <class R, class Tuple, std::size_t... I>
bool read_field_at(Reader& r, R& out, const Tuple& fields, std::size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == I ? (ok = read_one(r, out, std::get<I>(fields)), true) : false) || ...);
  return ok;
}

template <class Tuple, std::size_t... I>
std::size_t find_field(const Tuple& fields, std::string_view key, std::index_sequence<I...>) {
  std::size_t found = sizeof...(I);
  (void)((std::get<I>(fields).key == key ? (found = I, true) : false) || ...);
  return found;
}

template <class R, class F>
bool should_write(const R& v, const F& f) {
  const auto& value = v.*(f.member);
  if constexpr (is_optional<typename F::Value>::value) {
    if (!value) return f.null_when_absent;
  }
  if constexpr (requires { value.empty(); }) {
    if (f.omit_empty && value.empty()) return false;
  }
  return true;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names);

}  // namespace detail

template <class R, class... F>
bool read_record(Reader& r, R& out, const RecordSpec<R, F...>& spec) {
  constexpr std::size_t kCount = sizeof...(F);
  static_assert(kCount <= 64, "a record has at most 64 fields");
  using Indices = std::index_sequence_for<F...>;
  const auto type = r.peek();
  if (type == Reader::Type::kObject) {
    if (!r.begin_object()) return false;
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      const auto step = r.next_member(first, key);
      if (step == Reader::Step::kEnd) break;
      if (step == Reader::Step::kError) return false;
      const std::size_t idx = detail::find_field(spec.fields, key, Indices{});
      if (idx == kCount) {
        if (spec.refuse_unknown) {
          const std::array<std::string_view, kCount> names = std::apply(
              [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, spec.fields);
          return r.fail(detail::unknown_field(key, names));
        }
        r.push_key(key);
        if (!r.skip_value()) return false;
        r.pop_path();
        continue;
      }
      if (seen & (std::uint64_t{1} << idx)) return r.fail(fmt::format("duplicate field `{}`", key));
      seen |= std::uint64_t{1} << idx;
      r.push_key(key);
      if (!detail::read_field_at(r, out, spec.fields, idx, Indices{})) return false;
      r.pop_path();
    }
    std::string_view missing;
    bool any_missing = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (void)([&] {
            const bool absent = f.required && !(seen & (std::uint64_t{1} << i));
            ++i;
            if (absent) {
              missing = f.key;
              any_missing = true;
            }
            return absent;
          }() || ...);
        },
        spec.fields);
    if (any_missing) return r.fail(fmt::format("missing field `{}`", missing));
  } else if (type == Reader::Type::kArray && !spec.refuse_positional) {
    if (!r.begin_array()) return false;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      if (spec.exact_length && i == kCount) {
        if (!r.end_exact_array(kCount)) return false;
        break;
      }
      const auto step = r.next_element(first);
      if (step == Reader::Step::kError) return false;
      if (step == Reader::Step::kEnd) {
        if (spec.exact_length) {
          return r.fail(fmt::format("invalid length {}, expected {} {} with {} element{}", i, spec.kind, spec.name,
                                    kCount, kCount == 1 ? "" : "s"));
        }
        if (i < spec.positional_min) {
          return r.fail(fmt::format("invalid length {}, expected struct {} with {}{} elements", i, spec.name,
                                    spec.positional_min < kCount ? "at least " : "", spec.positional_min));
        }
        break;
      }
      if (i >= kCount) {
        return r.fail(fmt::format("invalid length, expected struct {} with at most {} elements", spec.name, kCount));
      }
      r.push_index(i);
      if (!detail::read_field_at(r, out, spec.fields, i, Indices{})) return false;
      r.pop_path();
    }
  } else {
    return r.fail_type(fmt::format("{} {}", spec.kind, spec.name));
  }
  if (spec.checker != nullptr) {
    if (auto message = spec.checker(out)) return r.fail(std::move(*message));
  }
  return true;
}

template <class R, class... F>
void write_record(std::string& out, const R& v, const RecordSpec<R, F...>& spec) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!detail::should_write(v, f)) return;
              if (!first) out.push_back(',');
              first = false;
              append_string(out, f.key);
              out.push_back(':');
              std::remove_cvref_t<decltype(f)>::FieldCodec::write(out, v.*(f.member));
            }(),
            ...);
      },
      spec.fields);
  out.push_back('}');
}

template <class R, class... F>
nlohmann::json record_to_value(const R& v, const RecordSpec<R, F...>& spec) {
  nlohmann::json obj = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!detail::should_write(v, f)) return;
              obj[std::string(f.key)] = std::remove_cvref_t<decltype(f)>::FieldCodec::to_value(v.*(f.member));
            }(),
            ...);
      },
      spec.fields);
  return obj;
}

}  // namespace dadid::json

// Declares the three hooks of a record (in the record's namespace).
#define DADID_JSON_RECORD(Type)                                         \
  bool json_read(::dadid::json::Reader& reader, Type& value); \
  void json_write(std::string& out, const Type& value);                 \
  nlohmann::json json_to_value(const Type& value)

// Defines them from a constexpr RecordSpec (in the record's namespace).
#define DADID_JSON_RECORD_IMPL(Type, spec)                                                         \
  bool json_read(::dadid::json::Reader& reader, Type& value) {                           \
    return ::dadid::json::read_record(reader, value, spec);                              \
  }                                                                                                \
  void json_write(std::string& out, const Type& value) {                                           \
    ::dadid::json::write_record(out, value, spec);                                       \
  }                                                                                                \
  nlohmann::json json_to_value(const Type& value) { return ::dadid::json::record_to_value(value, spec); }

// Read-only and write-only records (request bodies, answers).
#define DADID_JSON_READ_RECORD(Type) bool json_read(::dadid::json::Reader& reader, Type& value)
#define DADID_JSON_READ_RECORD_IMPL(Type, spec) \
  bool json_read(::dadid::json::Reader& reader, Type& value) { return ::dadid::json::read_record(reader, value, spec); }
#define DADID_JSON_WRITE_RECORD(Type) void json_write(std::string& out, const Type& value)
#define DADID_JSON_WRITE_RECORD_IMPL(Type, spec) \
  void json_write(std::string& out, const Type& value) { ::dadid::json::write_record(out, value, spec); }
