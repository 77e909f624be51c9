/*
 * Appends JSON text to a caller's string. append_value walks a nlohmann value with its own stack
 * and hands leaves to append_scalar, which passes strings to append_string and doubles to
 * append_double. A double is first turned into shortest scientific digits by std::to_chars and
 * then rearranged by layout_shortest, while a float goes to write_float. Bad UTF-8 is replaced and
 * non-finite doubles become null.
 */
#include "dadid_json/writer.hpp"
#include "dadid_json/float_writer.hpp"
#include "dadid_json/utf8.hpp"
#include "shortest_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dadid::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_scalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
      // cannot run out of room and ec can be ignored.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      (void)ec;
      out.append(buf, end);
      break;
    }
    case T::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      (void)ec;
      out.append(buf, end);
      break;
    }
    case T::number_float: append_double(out, v.get<double>()); break;
    case T::string: append_string(out, v.get_ref<const std::string&>()); break;
    default: out += "null"; break;  // null, discarded, binary
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  // Start of the run not yet copied. Bytes that need no change just advance i, and the run from
  // chunk to i is appended in one go before each substitution and at the end.
  std::size_t chunk = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Step d = decode_utf8(s, i);
      if (d.length == 0) {
        out.append(s.substr(chunk, i - chunk));
        out += kReplacementCharacter;
        i += d.invalid;
        chunk = i;
      } else {
        i += d.length;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(chunk, i - chunk));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    chunk = i;
  }
  out.append(s.substr(chunk));
  out.push_back('"');
}

namespace {

constexpr std::size_t kMaxShortestChars = 40;

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

// sci must hold at least one digit after an optional minus sign. No terminator is written, so the
// caller has to use the returned end.
char* detail::layout_shortest(char* p, std::string_view sci) {
  if (!sci.empty() && sci.front() == '-') {
    *p++ = '-';
    sci.remove_prefix(1);
  }
  // At most 17 significant digits; kept on the stack (this runs per number).
  char digit_buf[32];
  std::size_t n = 0;
  digit_buf[n++] = sci[0];
  std::size_t i = 1;
  if (i < sci.size() && sci[i] == '.') ++i;
  for (; i < sci.size() && sci[i] != 'e' && n < sizeof digit_buf; ++i) digit_buf[n++] = sci[i];
  while (i < sci.size() && sci[i] != 'e') ++i;
  int exp10 = 0;
  if (i + 1 < sci.size()) {
    std::size_t e = i + 1;
    const bool negative_exp = sci[e] == '-';
    if (sci[e] == '+' || sci[e] == '-') ++e;
    // Leading zeros vanish here: "e-07" is read as 7 and then negated.
    for (; e < sci.size(); ++e) exp10 = exp10 * 10 + (sci[e] - '0');
    if (negative_exp) exp10 = -exp10;
  }
  while (n > 1 && digit_buf[n - 1] == '0') --n;
  const std::string_view digits(digit_buf, n);

  const int length = static_cast<int>(digits.size());
  // For "1.5e+02" the digits are 15 and point is 3, which gives 150.0. For "1.25e+01" point is 2,
  // which gives 12.5.
  const int point = exp10 + 1;  // position of the decimal point after `point` digits
  // The sign is already written, so negative zero comes out as -0.0.
  if (digits == "0") return put(p, "0.0");
  if (point > 0 && point <= 16) {
    if (length <= point) {
      p = put(p, digits);
      p = std::fill_n(p, point - length, '0');
      return put(p, ".0");
    }
    p = put(p, digits.substr(0, static_cast<std::size_t>(point)));
    *p++ = '.';
    return put(p, digits.substr(static_cast<std::size_t>(point)));
  }
  // Here -point is the number of zeros after "0.": 1.5e-05 has point -4 and becomes 0.000015.
  if (point > -5 && point <= 0) {
    p = put(p, "0.");
    p = std::fill_n(p, -point, '0');
    return put(p, digits);
  }
  *p++ = digits[0];
  if (length > 1) {
    *p++ = '.';
    p = put(p, digits.substr(1));
  }
  *p++ = 'e';
  // Writing the exponent afresh leaves out the plus sign and the zero padding, so "1e+21" becomes
  // 1e21.
  return std::to_chars(p, p + 8, exp10).ptr;
}

namespace {

void append_shortest(std::string& out, std::string_view sci) {
  char buf[kMaxShortestChars];
  out.append(buf, static_cast<std::size_t>(detail::layout_shortest(buf, sci) - buf));
}

}  // namespace

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars yields the shortest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  append_shortest(out, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void append_float(std::string& out, float v) {
  char buf[kMaxFloatChars];
  out.append(buf, static_cast<std::size_t>(write_float(buf, v) - buf));
}

void append_value(std::string& out, const nlohmann::json& root) {
  // One open array or object, where it is the next child to write. The frames point into root,
  // which must not change during the walk.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* next = &root;
  for (;;) {
    if (next != nullptr) {
      const nlohmann::json& v = *next;
      next = nullptr;
      if (v.is_array() || v.is_object()) {
        out.push_back(v.is_array() ? '[' : '{');
        stack.push_back(Frame{&v, v.cbegin()});
      } else {
        append_scalar(out, v);
      }
    }
    // A scalar root never pushes a frame and leaves here on the first pass.
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      out.push_back(top.container->is_array() ? ']' : '}');
      stack.pop_back();
      continue;
    }
    // The iterator has moved past the start once the first child was taken, so a comma precedes
    // every child but the first.
    if (top.it != top.container->cbegin()) out.push_back(',');
    if (top.container->is_object()) {
      // nlohmann::json (std::map) keeps keys in byte order already.
      append_string(out, top.it.key());
      out.push_back(':');
    }
    next = &*top.it;
    // Advance before looping: pushing the child's frame may reallocate the stack and leave top
    // dangling.
    ++top.it;
  }
}

std::string write_value(const nlohmann::json& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace dadid::json
