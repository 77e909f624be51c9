#pragma once

// Codecs: how one C++ type reads from and writes to JSON, and the entry
// points that read or write any type with a codec.
//
//   auto w = json::read_text<Widget>(text);     // stored text: trailing characters refused
//   auto b = json::read_body<Widget>(body);     // request body: errors carry the path, rest ignored
//   auto v = json::read_value<Widget>(value);   // nlohmann::json: no position, no path
//   std::string s = json::write(w.value());     // compact, declaration order
//   nlohmann::json j = json::to_value(*w);      // generic value (keys byte-sorted when written)
//
// Strings, integers (width-checked), floats, doubles, bools, generic values
// (nlohmann::json), optionals, lists and enums have codecs here; a record
// declared with DADID_JSON_RECORD (record.hpp) gets one through its hooks, so
// the five entry points serve it with no wrapper of its own. A field or call
// can take another codec (a struct with static read/write/to_value), e.g.
// `json::read_text<std::vector<std::string>, json::BoundedList<Limits>>(text)`.
//
// Enums take part through one table of wire strings, in declaration order:
//
//   enum class WidgetKind { kPlain, kFancy };
//   constexpr auto json_enum(WidgetKind) { return json::enum_spec("WidgetKind", "plain", "fancy"); }

#include "dadid_json/error.hpp"
#include "dadid_json/reader.hpp"
#include "dadid_json/writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dadid::json {

// "expected one of `a`, `b`, `c`" (or "expected `a`" for a single choice).
std::string expected_one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected one of ..."
std::string unknown_variant(std::string_view value, std::span<const std::string_view> names);

// ---------------------------------------------------------------- enums

template <std::size_t N>
struct EnumSpec {
  std::string_view name;
  std::array<std::string_view, N> wire;
  // The form shown to people (logs, debug text), where it differs from the
  // wire; empty entries fall back to the wire string.
  std::array<std::string_view, N> display{};

  template <class... S>
  constexpr EnumSpec with_display(S... shown) const {
    static_assert(sizeof...(S) == N, "one display form per value");
    return EnumSpec{name, wire, {std::string_view(shown)...}};
  }
};

// The wire strings of an enum, in declaration order.
template <class... S>
constexpr auto enum_spec(std::string_view name, S... wire) {
  return EnumSpec<sizeof...(S)>{name, {std::string_view(wire)...}};
}

// An enum takes part when `json_enum(E{})` is found by argument-dependent
// lookup.
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { json_enum(E{}); };

template <JsonEnum E>
constexpr std::string_view to_wire(E e) {
  return json_enum(E{}).wire[static_cast<std::size_t>(e)];
}

template <JsonEnum E>
constexpr std::string_view display_form(E e) {
  const auto spec = json_enum(E{});
  const auto i = static_cast<std::size_t>(e);
  return spec.display[i].empty() ? spec.wire[i] : spec.display[i];
}

// The value whose wire string is exactly `s` (case-sensitive, no trimming).
template <JsonEnum E>
constexpr std::optional<E> from_wire(std::string_view s) {
  const auto spec = json_enum(E{});
  for (std::size_t i = 0; i < spec.wire.size(); ++i) {
    if (spec.wire[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- records

// A record takes part when json_read / json_write / json_to_value are found by
// argument-dependent lookup (DADID_JSON_RECORD declares them).
template <class R>
concept JsonRecord = std::is_class_v<R> && requires(Reader& r, R& v, std::string& out, const R& c) {
  { json_read(r, v) } -> std::same_as<bool>;
  json_write(out, c);
  { json_to_value(c) } -> std::same_as<nlohmann::json>;
};

// A record or union that is only read (request bodies) or only written
// (answers) declares just that hook: DADID_JSON_READ_RECORD gives json_read,
// DADID_JSON_WRITE_RECORD gives json_write.
template <class R>
concept JsonReadable = std::is_class_v<R> && requires(Reader& r, R& v) {
  { json_read(r, v) } -> std::same_as<bool>;
};
template <class R>
concept JsonWritable = std::is_class_v<R> && requires(std::string& out, const R& c) { json_write(out, c); };

// ---------------------------------------------------------------- codecs

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static nlohmann::json to_value(bool v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static bool read(Reader& r, T& v) {
    if (r.peek() != Reader::Type::kNumber) return r.fail_type(detail::int_name<T>());
    Reader::Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Reader::Number::Kind::kInt:
        if (std::in_range<T>(n.i)) {
          v = static_cast<T>(n.i);
          return true;
        }
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, detail::int_name<T>()));
      case Reader::Number::Kind::kUInt:
        if (std::in_range<T>(n.u)) {
          v = static_cast<T>(n.u);
          return true;
        }
        return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, detail::int_name<T>()));
      case Reader::Number::Kind::kFloat: break;
    }
    std::string f;
    append_double(f, n.f);
    return r.fail(fmt::format("invalid type: floating point `{}`, expected {}", f, detail::int_name<T>()));
  }
  static void write(std::string& out, T v) { out += fmt::format("{}", v); }
  static nlohmann::json to_value(T v) { return v; }
};

// Any number, rounded to the nearest float (no range check: 1e300 reads as
// infinity); written in the float's own shortest form.
template <>
struct Codec<float> {
  static bool read(Reader& r, float& v) {
    if (r.peek() != Reader::Type::kNumber) return r.fail_type("f32");
    Reader::Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Reader::Number::Kind::kInt: v = static_cast<float>(n.i); break;
      case Reader::Number::Kind::kUInt: v = static_cast<float>(n.u); break;
      case Reader::Number::Kind::kFloat: v = static_cast<float>(n.f); break;
    }
    return true;
  }
  static void write(std::string& out, float v) { append_float(out, v); }
  static nlohmann::json to_value(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) {
    if (r.peek() != Reader::Type::kNumber) return r.fail_type("f64");
    Reader::Number n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case Reader::Number::Kind::kInt: v = static_cast<double>(n.i); break;
      case Reader::Number::Kind::kUInt: v = static_cast<double>(n.u); break;
      case Reader::Number::Kind::kFloat: v = n.f; break;
    }
    return true;
  }
  static void write(std::string& out, double v) { append_double(out, v); }
  // A NaN or infinity becomes null, as in text.
  static nlohmann::json to_value(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
  }
};

// Any JSON value, numbers in the kind they were written in; a key given twice
// in one object keeps its last value.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& v) { return r.read_any(v); }
  static void write(std::string& out, const nlohmann::json& v) { append_value(out, v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

// null (or a missing key, see the field kinds below) is absent.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    if (r.peek() == Reader::Type::kNull) {
      v.reset();
      return r.read_null();
    }
    T inner{};
    if (!Codec<T>::read(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
  static nlohmann::json to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& v) {
    if (!r.begin_array()) return false;
    v.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::kEnd) return true;
      if (step == Reader::Step::kError) return false;
      r.push_index(i);
      T element{};
      if (!Codec<T>::read(r, element)) return false;
      r.pop_path();
      v.push_back(std::move(element));
    }
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(Codec<T>::to_value(e));
    return a;
  }
};

// Enums: the wire string, or a one-key object {"wire": null} (in a buffered
// value also {"wire": {}}).
template <JsonEnum E>
struct Codec<E> {
  static bool read(Reader& r, E& v) {
    static constexpr auto kSpec = json_enum(E{});
    const auto match = [&](std::string_view s) -> bool {
      for (std::size_t i = 0; i < kSpec.wire.size(); ++i) {
        if (kSpec.wire[i] == s) {
          v = static_cast<E>(i);
          return true;
        }
      }
      return r.fail(unknown_variant(s, kSpec.wire));
    };
    switch (r.peek()) {
      case Reader::Type::kString: {
        std::string_view s;
        return r.read_string_view(s) && match(s);
      }
      case Reader::Type::kObject: {
        if (!r.begin_object()) return false;
        bool first = true;
        std::string_view key;
        auto step = r.next_member(first, key);
        if (step == Reader::Step::kError) return false;
        if (step == Reader::Step::kEnd) {
          return r.fail(fmt::format("invalid length 0, expected enum {} as an object with exactly one key", kSpec.name));
        }
        if (!match(key)) return false;
        r.push_key(key);
        if (r.is_buffered() && r.peek() == Reader::Type::kObject) {
          if (!r.begin_object()) return false;
          bool inner_first = true;
          std::string_view inner_key;
          const auto inner = r.next_member(inner_first, inner_key);
          if (inner == Reader::Step::kError) return false;
          if (inner != Reader::Step::kEnd) return r.fail("invalid type: map, expected unit variant");
        } else {
          if (r.peek() != Reader::Type::kNull) return r.fail_type("null (unit variant)");
          if (!r.read_null()) return false;
        }
        r.pop_path();
        step = r.next_member(first, key);
        if (step == Reader::Step::kError) return false;
        if (step != Reader::Step::kEnd) {
          return r.fail(fmt::format("expected enum {} as an object with exactly one key", kSpec.name));
        }
        return true;
      }
      default: return r.fail_type(fmt::format("enum {}", kSpec.name));
    }
  }
  static void write(std::string& out, E v) { append_string(out, to_wire(v)); }
  static nlohmann::json to_value(E v) { return std::string(to_wire(v)); }
};

template <JsonRecord R>
struct Codec<R> {
  static bool read(Reader& r, R& v) { return json_read(r, v); }
  static void write(std::string& out, const R& v) { json_write(out, v); }
  static nlohmann::json to_value(const R& v) { return json_to_value(v); }
};

template <class R>
  requires(!JsonRecord<R> && (JsonReadable<R> || JsonWritable<R>))
struct Codec<R> {
  static bool read(Reader& r, R& v)
    requires JsonReadable<R>
  {
    return json_read(r, v);
  }
  static void write(std::string& out, const R& v)
    requires JsonWritable<R>
  {
    json_write(out, v);
  }
};

// A list with an entry cap and, for texts, a per-entry byte cap. `Limits`:
//   static constexpr std::size_t kMaxEntries;
//   static constexpr std::size_t kMaxBytes;      // optional; texts only
//   static std::string expecting();              // "an array of at most ..."
//   static std::string too_many();               // entry-cap text
//   static std::string too_long(std::size_t n);  // byte-cap text (with kMaxBytes)
// Each element is read before it is judged; the count is checked before the
// element's length; a cap failure names the list's path, a wrong element type
// names the element.
template <class Limits, class T = std::string>
struct BoundedList {
  static bool read(Reader& r, std::vector<T>& v) {
    if (r.peek() != Reader::Type::kArray) return r.fail_type(Limits::expecting());
    if (!r.begin_array()) return false;
    v.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const auto step = r.next_element(first);
      if (step == Reader::Step::kEnd) return true;
      if (step == Reader::Step::kError) return false;
      r.push_index(i);
      T element{};
      if (!Codec<T>::read(r, element)) return false;
      r.pop_path();
      if (v.size() >= Limits::kMaxEntries) return r.fail(Limits::too_many());
      if constexpr (requires { Limits::kMaxBytes; }) {
        if (element.size() > Limits::kMaxBytes) return r.fail(Limits::too_long(element.size()));
      }
      v.push_back(std::move(element));
    }
  }
  static void write(std::string& out, const std::vector<T>& v) { Codec<std::vector<T>>::write(out, v); }
  static nlohmann::json to_value(const std::vector<T>& v) { return Codec<std::vector<T>>::to_value(v); }
};

// ---------------------------------------------------------------- entry points

namespace detail {
std::string write_for_reading(const nlohmann::json& value);
DecodeError internal_error(const char* what);

template <class T, class C>
std::expected<T, DecodeError> read_with(std::string_view input, Reader::Mode mode) {
  try {
    Reader r(input, mode);
    T out{};
    if (!C::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(e.what()));
  }
}
}  // namespace detail

// Stored JSON text: whitespace around the value and nothing else.
template <class T, class C = Codec<T>>
std::expected<T, DecodeError> read_text(std::string_view text) {
  return detail::read_with<T, C>(text, Reader::Mode::kText);
}

// Request body: errors name the failing value's path; whatever follows the
// value is ignored.
template <class T, class C = Codec<T>>
std::expected<T, DecodeError> read_body(std::string_view body) {
  return detail::read_with<T, C>(body, Reader::Mode::kBody);
}

// An in-memory value: same rules and messages, without position or path.
template <class T, class C = Codec<T>>
std::expected<T, DecodeError> read_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = detail::write_for_reading(value);
  } catch (const std::exception& e) {
    return std::unexpected(detail::internal_error(e.what()));
  }
  return detail::read_with<T, C>(text, Reader::Mode::kValue);
}

// Compact text, record keys in declaration order.
template <class T, class C = Codec<T>>
std::string write(const T& v) {
  std::string out;
  C::write(out, v);
  return out;
}

// The generic value of a record (objects byte-sorted when written).
template <class T, class C = Codec<T>>
nlohmann::json to_value(const T& v) {
  return C::to_value(v);
}

}  // namespace dadid::json
