/*
 * Reads typed values out of parsed JSON and returns either the value or an error that names the
 * field. The readers that take an object look the field up through one helper, which treats a
 * non-object like an object without that field.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "slm/core/error.hpp"

// Typed reads of tokenizer.json fields with messages that name the field.
namespace qx_slm::tokenizer::detail {

using nlohmann::json;

// The pointer refers into `obj` and lasts only as long as it does. A field present with the value
// null gives a valid pointer, so callers test for null separately.
inline const json* field(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline Result<std::string> string_field(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (!v || !v->is_string()) return fail(std::string("`") + key + "` must be a string");
  return v->get<std::string>();
}

// A missing or null field gives the fallback.
inline Result<bool> bool_field(const json& obj, const char* key, bool fallback) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return fail(std::string("`") + key + "` must be true or false");
  return v->get<bool>();
}

inline Result<std::uint64_t> count_value(const json& v, const char* what, std::uint64_t max) {
  // The sign is checked before the unsigned read, which would turn -1 into a huge count.
  // Floating-point numbers fail too, even 3.0.
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    return fail(std::string("`") + what + "` must be a non-negative integer");
  auto n = v.get<std::uint64_t>();
  if (n > max) return fail(std::string("`") + what + "` is out of range: " + std::to_string(n));
  return n;
}

inline Result<std::optional<std::uint64_t>> optional_count_field(const json& obj, const char* key, std::uint64_t max) {
  const json* v = field(obj, key);
  // Absence is a success with an empty optional, distinct from the error for a bad value.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = count_value(*v, key, max);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

// The placeholder matches no supported type, so it ends up in the caller's error message.
inline std::string type_of(const json& obj) {
  const json* t = field(obj, "type");
  return t && t->is_string() ? t->get<std::string>() : std::string("(no type)");
}

}  // namespace qx_slm::tokenizer::detail
