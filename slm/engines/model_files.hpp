#pragma once

// Reading an engine's local model files, and config.json through the record
// codec in the wording the engines have always used for its faults.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dadid_json/record.hpp"
#include "slm/core/error.hpp"

namespace qx_slm::engines {

// The whole file.
Result<std::string> read_model_file(const std::filesystem::path& path);

namespace config_json {

// A member name as a template argument, so that a field's codec can name it.
template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A size the model is built from: a positive integer.
template <Key K>
struct PositiveInteger {
  static bool read(dadid::json::Reader& r, std::size_t& v) {
    if (r.peek() == dadid::json::Reader::Type::kNumber) {
      dadid::json::Reader::Number n;
      if (!r.read_number(n)) return false;
      using Kind = dadid::json::Reader::Number::Kind;
      if (n.kind == Kind::kInt && n.i > 0 && std::in_range<std::size_t>(n.i)) {
        v = static_cast<std::size_t>(n.i);
        return true;
      }
      if (n.kind == Kind::kUInt && n.u > 0 && std::in_range<std::size_t>(n.u)) {
        v = static_cast<std::size_t>(n.u);
        return true;
      }
    }
    return r.fail(fmt::format("config.json: `{}` must be a positive integer", K.view()));
  }
};

// A positive number, integer or not.
template <Key K>
struct PositiveNumber {
  static bool read(dadid::json::Reader& r, double& v) {
    if (r.peek() == dadid::json::Reader::Type::kNumber) {
      dadid::json::Reader::Number n;
      if (!r.read_number(n)) return false;
      using Kind = dadid::json::Reader::Number::Kind;
      const double d = n.kind == Kind::kInt    ? static_cast<double>(n.i)
                       : n.kind == Kind::kUInt ? static_cast<double>(n.u)
                                               : n.f;
      if (d > 0) {
        v = d;
        return true;
      }
    }
    return r.fail(fmt::format("config.json: `{}` must be a positive number", K.view()));
  }
};

// true or false.
template <Key K>
struct Flag {
  static bool read(dadid::json::Reader& r, bool& v) {
    if (r.peek() == dadid::json::Reader::Type::kBool) return r.read_bool(v);
    return r.fail(fmt::format("config.json: `{}` must be true or false", K.view()));
  }
};

// The engine's wording for a codec failure that is not one of the fields' own.
Error read_failure(const dadid::json::DecodeError& error);

// config.json's text as the record R (declared with DADID_JSON_READ_RECORD,
// objects only): unknown members are skipped, a repeated member is refused.
template <class R>
Result<R> read(std::string_view text) {
  auto record = dadid::json::read_text<R>(text);
  if (!record) return std::unexpected(read_failure(record.error()));
  return *std::move(record);
}

}  // namespace config_json

}  // namespace qx_slm::engines
