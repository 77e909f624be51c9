/*
 * Turns a nlohmann::json tree into compact JSON text by appending to one string passed by
 * reference. append_value picks the form for a value's type and calls itself for array elements
 * and object members, while strings and keys go through append_string and floating-point numbers
 * through append_double. write_value starts from an empty string and returns the result.
 */
#include "dadid_protocol/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace dadid::protocol::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(), since the first byte is read before any length check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (need == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (need == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return need;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        // A byte that starts no valid sequence becomes U+FFFD and the scan moves on by one byte,
        // so a cut-off E2 82 at the end yields two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back as the same
  // double, which fits well within 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // Keeps whole values recognisable as floating point: 3.0 is printed as 3 and gets its .0 back,
  // while 1e+23 already has an e and is left alone.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void append_value(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Unsigned values have their own case because those above the int64 maximum would not survive
    // the signed conversion.
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case T::number_float: append_double(out, v.get<double>()); break;
    case T::string: append_string(out, v.get_ref<const std::string&>()); break;
    case T::binary: out += "null"; break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      // nlohmann::json (std::map) keeps keys in byte order already.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write_value(const nlohmann::json& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace dadid::protocol::json
