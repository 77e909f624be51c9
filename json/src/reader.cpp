/*
 * Reads JSON by pulling one value at a time from in_, with pos_ as the single cursor. A caller
 * peeks at the type and reads a scalar, or opens a container and asks for the next item until
 * kEnd, consuming the value after each kItem before asking again. The first refusal sets failed_
 * and fills error_; later ones return false and leave it alone, so callers can simply pass false
 * upwards. Whole values can also be skipped or captured as spans of the input without being built.
 * depth_ follows the containers opened through the begin calls, and path_ names the place reported
 * in a refusal.
 */
#include "dadid_json/reader.hpp"

#include "dadid_json/writer.hpp"
#include "dadid_json/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dadid::json {

std::string DecodeError::text() const {
  std::string s;
  if (!path.empty()) {
    s = path;
    s += ": ";
  }
  s += message;
  if (line != 0) s += fmt::format(" at line {} column {}", line, column);
  return s;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Reader::skip_ws() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Judges by the first byte alone, so "trux" still counts as a boolean here and is refused later by
// scan_literal. Leading white space is consumed, which leaves pos_ on the value itself.
Reader::Type Reader::peek() {
  skip_ws();
  switch (cur()) {
    case 'n': return Type::kNull;
    case 't':
    case 'f': return Type::kBool;
    case '"': return Type::kString;
    case '[': return Type::kArray;
    case '{': return Type::kObject;
    case '-': return Type::kNumber;
    default: return is_digit(cur()) ? Type::kNumber : Type::kInvalid;
  }
}

// Blames the byte at pos_, where fail blames the text consumed so far. Stepping over that byte
// makes the column one-based: in "[1 2]" the refusal at offset 3 reports column 4. A newline is
// not stepped over, as that would move the report to the next line.
bool Reader::fail_here(std::string message) {
  if (failed_) return false;
  const std::size_t saved = pos_;
  if (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
  fail(std::move(message));
  pos_ = saved;
  return false;
}

// Keeps the first refusal, which is the one nearest the cause. It returns false in every case, so
// a caller can write `return fail(...)`.
bool Reader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = DecodeError{};
  error_.message = std::move(message);
  // Lines are counted from the start of the input only when something fails, so successful reads
  // keep no line count. The column is in bytes, not characters. Outside these two modes line and
  // column stay 0.
  if (mode_ == Mode::kText || mode_ == Mode::kBody) {
    const std::size_t end = pos_ < in_.size() ? pos_ : in_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_.line = line;
    error_.column = end - line_start;
  }
  if (mode_ == Mode::kBody) {
    std::string path;
    // A path made up solely of "?" steps tells the user nothing and is dropped. A key "a" followed
    // by an unreadable key gives "a.?", and key "items", index 2, key "name" gives
    // "items[2].name".
    bool only_unknown = true;
    for (const auto& seg : path_) {
      if (seg.is_index) {
        path += fmt::format("[{}]", seg.index);
        only_unknown = false;
      } else {
        if (!path.empty()) path.push_back('.');
        path += seg.key;
        if (seg.key != "?") only_unknown = false;
      }
    }
    if (!only_unknown) error_.path = std::move(path);
  }
  return false;
}

// Scalars are read before the refusal, so the message can show the value and the position falls
// after it. If the scalar is itself malformed, that syntax error is reported instead. The read
// methods call back here on a mismatch, but each is called only for the type peek has just seen,
// so the two cannot loop.
bool Reader::fail_type(std::string_view expected) {
  if (failed_) return false;
  std::string found;
  switch (peek()) {
    case Type::kNull:
      if (!read_null()) return false;
      found = "null";
      break;
    case Type::kBool: {
      bool b = false;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Type::kNumber: {
      Number n;
      if (!read_number(n)) return false;
      if (n.kind == Number::Kind::kInt) {
        found = fmt::format("integer `{}`", n.i);
      } else if (n.kind == Number::Kind::kUInt) {
        found = fmt::format("integer `{}`", n.u);
      } else {
        std::string f;
        append_double(f, n.f);
        found = fmt::format("floating point `{}`", f);
      }
      break;
    }
    case Type::kString: {
      std::string_view s;
      if (!read_string_view(s)) return false;
      found = "string ";
      append_string(found, s);
      break;
    }
    // Containers are named without being read, so the position stays at the opening bracket.
    case Type::kArray: found = "sequence"; break;
    case Type::kObject: found = "map"; break;
    // No value starts here, so this is a syntax error and `expected` plays no part in the message.
    case Type::kInvalid:
      return at_end() ? fail("EOF while parsing a value") : fail_here("expected value");
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::scan_literal(std::string_view word) {
  if (in_.substr(pos_, word.size()) == word) {
    pos_ += word.size();
    return true;
  }
  // Point at the first byte that differs.
  std::size_t k = 0;
  while (pos_ < in_.size() && k < word.size() && in_[pos_] == word[k]) {
    ++pos_;
    ++k;
  }
  // For "nul" the input ends and the refusal speaks of EOF; for "nulx" it points at the x.
  return at_end() ? fail("EOF while parsing a value") : fail_here("expected ident");
}

bool Reader::read_null() {
  if (peek() != Type::kNull) return fail_type("null");
  return scan_literal("null");
}

bool Reader::read_bool(bool& out) {
  if (peek() != Type::kBool) return fail_type("a boolean");
  if (cur() == 't') {
    out = true;
    return scan_literal("true");
  }
  out = false;
  return scan_literal("false");
}

// Checks the JSON grammar first and converts afterwards, since from_chars alone would accept forms
// JSON forbids, such as 01 or "1.". With a null `out` only the grammar is checked: 1e400 can be
// skipped but not read.
bool Reader::scan_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = cur() == '-';
  if (negative) ++pos_;
  if (cur() == '0') {
    ++pos_;
    if (is_digit(cur())) return fail_here("invalid number");
  } else if (is_digit(cur())) {
    while (is_digit(cur())) ++pos_;
  } else {
    return at_end() ? fail("EOF while parsing a value") : fail_here("invalid number");
  }
  // A fraction or an exponent makes the number a float even when its value is whole, so 1.0 and
  // 1e2 do not become integers.
  bool integral = true;
  if (cur() == '.') {
    ++pos_;
    if (!is_digit(cur())) return at_end() ? fail("EOF while parsing a value") : fail_here("invalid number");
    while (is_digit(cur())) ++pos_;
    integral = false;
  }
  if (cur() == 'e' || cur() == 'E') {
    ++pos_;
    if (cur() == '+' || cur() == '-') ++pos_;
    if (!is_digit(cur())) return at_end() ? fail("EOF while parsing a value") : fail_here("invalid number");
    while (is_digit(cur())) ++pos_;
    integral = false;
  }
  if (out == nullptr) return true;
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        *out = Number{Number::Kind::kInt, v, 0, 0.0};
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) {
        // kInt is preferred wherever the value fits, so kUInt holds only values above INT64_MAX.
        // 9223372036854775807 gives kInt, 9223372036854775808 gives kUInt, and
        // 18446744073709551616 no longer fits 64 bits and falls through to the float.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
          *out = Number{Number::Kind::kInt, static_cast<std::int64_t>(v), 0, 0.0};
        } else {
          *out = Number{Number::Kind::kUInt, 0, v, 0.0};
        }
        return true;
      }
    }
    // Beyond 64 bits: read as a float, as written.
  }
  double d = 0.0;
  auto [p, ec] = std::from_chars(first, last, d);
  // from_chars reports overflow and underflow with the same code and leaves d unset. strtod tells
  // them apart: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is kept. It needs a
  // terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Either overflow (refused) or underflow (rounds towards zero).
    const std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range");
  } else if (ec != std::errc() || p != last) {
    return fail("invalid number");
  }
  *out = Number{Number::Kind::kFloat, 0, 0, d};
  return true;
}

bool Reader::read_number(Number& out) {
  if (peek() != Type::kNumber) return fail_type("a number");
  return scan_number(&out);
}

// With neither `out` nor `view` the string is only checked. Otherwise the view points into the
// input when there is no escape, and into `scratch` when there is one, so it holds only until
// `scratch` is used again.
bool Reader::scan_string(std::string* out, std::string_view* view, std::string& scratch) {
  // at the opening quote
  ++pos_;
  const bool build = out != nullptr || view != nullptr;
  const std::size_t start = pos_;
  std::size_t chunk = pos_;
  bool escaped = false;
  if (build) scratch.clear();
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') break;
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // A multi-byte character is stepped over whole. Ill-formed bytes are refused here, not
      // replaced as lossy_utf8 would do.
      const std::size_t n = utf8_sequence_length(in_, pos_);
      if (n == 0) return fail_here("invalid UTF-8 in string");
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // Plain text is copied in runs between escapes, and chunk marks where the current run starts.
    // For a\nb this adds "a", the escape adds a newline, and the last run "b" is added after the
    // loop.
    if (build) scratch.append(in_.substr(chunk, pos_ - chunk));
    escaped = true;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string");
    const char e = in_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& cp) {
          cp = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string");
            const int h = hex_value(in_[pos_]);
            if (h < 0) return fail_here("invalid escape");
            cp = (cp << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (in_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (build) append_utf8(scratch, cp);
        chunk = pos_;
        continue;
      }
      // The escape letter was already consumed, so the cursor steps back for the refusal to point
      // at it.
      default: --pos_; return fail_here("invalid escape");
    }
    if (build) scratch.push_back(plain);
    chunk = pos_;
  }
  if (build) {
    std::string_view result;
    if (escaped) {
      scratch.append(in_.substr(chunk, pos_ - chunk));
      result = scratch;
    } else {
      result = in_.substr(start, pos_ - start);
    }
    if (out != nullptr) out->assign(result);
    if (view != nullptr) *view = result;
  }
  ++pos_;  // closing quote
  return true;
}

// Copies the text into `out`, which therefore outlives later reads.
bool Reader::read_string(std::string& out) {
  if (peek() != Type::kString) return fail_type("a string");
  return scan_string(&out, nullptr, value_scratch_);
}

// Avoids the copy, but a string with escapes lives in value_scratch_, and the next string value
// read overwrites it.
bool Reader::read_string_view(std::string_view& out) {
  if (peek() != Type::kString) return fail_type("a string");
  return scan_string(nullptr, &out, value_scratch_);
}

bool Reader::expect_colon() {
  skip_ws();
  if (cur() != ':') return at_end() ? fail("EOF while parsing an object") : fail_here("expected `:`");
  ++pos_;
  return true;
}

// Ignores the depth limit, whereas capture_value applies it, because captured text is meant to be
// read again by another reader.
bool Reader::skip_value() { return skip_impl(false); }

// The span covers exactly the value, without white space around it, and points into the input
// instead of owning a copy.
bool Reader::capture_value(std::string_view& out) {
  if (failed_) return false;
  skip_ws();
  const std::size_t start = pos_;
  if (!skip_impl(true)) return false;
  out = in_.substr(start, pos_ - start);
  return true;
}

// Walks one value by alternating two states: the outer loop expects a value, the inner loop
// follows a complete one. For [{"a":1}] both brackets are pushed, 1 completes a value, then } and
// ] each pop one container, and the empty stack ends the walk. depth_ and path_ are not touched.
bool Reader::skip_impl(bool count_depth) {
  if (failed_) return false;
  // Opening one more level at `open.size()` containers deep.
  const auto too_deep = [&](std::size_t open_now) {
    // Containers already entered by the caller count too. With depth_ at 3 and two open here, the
    // next one would be level 6.
    return count_depth && static_cast<std::size_t>(depth_) + open_now + 1 > static_cast<std::size_t>(kMaxDepth);
  };
  // Containers still open, innermost last; no recursion, so any depth is
  // only a matter of this vector's size.
  std::vector<char> open;
  std::string unused;
  for (;;) {
    // A value is expected here.
    bool closed = false;
    skip_ws();
    switch (cur()) {
      case '[':
        if (too_deep(open.size())) return fail_here("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (cur() == ']') {
          ++pos_;
          closed = true;
        } else {
          open.push_back('[');
        }
        break;
      case '{':
        if (too_deep(open.size())) return fail_here("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (cur() == '}') {
          ++pos_;
          closed = true;
        } else {
          if (cur() != '"') return at_end() ? fail("EOF while parsing an object") : fail_here("key must be a string");
          // The first key is consumed together with the brace, so the outer loop can expect a
          // value in objects just as in arrays.
          if (!scan_string(nullptr, nullptr, unused) || !expect_colon()) return false;
          open.push_back('{');
        }
        break;
      case '"':
        if (!scan_string(nullptr, nullptr, unused)) return false;
        closed = true;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        closed = true;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        closed = true;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        closed = true;
        break;
      default:
        if (cur() == '-' || is_digit(cur())) {
          if (!scan_number(nullptr)) return false;
          closed = true;
          break;
        }
        return at_end() ? fail("EOF while parsing a value") : fail_here("expected value");
    }
    if (!closed) continue;
    // After a complete value: close containers or move to the next item.
    for (;;) {
      if (open.empty()) return true;
      skip_ws();
      const char c = cur();
      if (open.back() == '[') {
        // Leaving the inner loop returns to the state that expects a value, so [1,] is refused at
        // the bracket with "expected value".
        if (c == ',') {
          ++pos_;
          break;
        }
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        return at_end() ? fail("EOF while parsing a list") : fail_here("expected `,` or `]`");
      }
      // After a comma in an object the next key and its colon must be consumed before a value can
      // follow.
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (cur() != '"') return at_end() ? fail("EOF while parsing an object") : fail_here("key must be a string");
        if (!scan_string(nullptr, nullptr, unused) || !expect_colon()) return false;
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      return at_end() ? fail("EOF while parsing an object") : fail_here("expected `,` or `}`");
    }
  }
}

// Each successful call must be matched by next_member reaching kEnd, which takes the level off
// depth_ again.
bool Reader::begin_object() {
  if (peek() != Type::kObject) return fail_type("a map");
  ++pos_;
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// The caller sets `first` to true before the loop and leaves it alone afterwards. On kItem the
// cursor stands after the colon, and the value must be consumed before the next call. `key` may
// point into key_scratch_, which the next key overwrites, nested ones included; string values use
// another buffer and do not disturb it.
Reader::Step Reader::next_member(bool& first, std::string_view& key) {
  if (failed_) return Step::kError;
  skip_ws();
  if (cur() == '}') {
    ++pos_;
    --depth_;
    return Step::kEnd;
  }
  if (!first) {
    if (cur() != ',') {
      (void)(at_end() ? fail("EOF while parsing an object") : fail_here("expected `,` or `}`"));
      return Step::kError;
    }
    ++pos_;
    skip_ws();
  }
  // A closing brace straight after the opening one was accepted above. Here it can only follow a
  // comma, hence the separate wording.
  if (cur() != '"') {
    if (tracks_path()) push_key("?");
    (void)(at_end() ? fail("EOF while parsing an object") : fail_here(cur() == '}' ? "trailing comma" : "key must be a string"));
    return Step::kError;
  }
  if (!scan_string(nullptr, &key, key_scratch_)) {
    // scan_string has already recorded its refusal with a path that ends at the enclosing object.
    // Clearing failed_ lets the same message be recorded again, with "?" standing for the
    // unreadable key. pos_ has not moved in between, so the position stays the same.
    if (tracks_path()) {
      failed_ = false;  // re-record with the unreadable step in the path
      push_key("?");
      fail(std::move(error_.message));
    }
    return Step::kError;
  }
  if (!expect_colon()) return Step::kError;
  first = false;
  return Step::kItem;
}

bool Reader::begin_array() {
  if (peek() != Type::kArray) return fail_type("a sequence");
  ++pos_;
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// Same protocol as next_member: start with `first` true, and consume the element after each kItem.
// The caller counts the indexes itself.
Reader::Step Reader::next_element(bool& first) {
  if (failed_) return Step::kError;
  skip_ws();
  if (cur() == ']') {
    ++pos_;
    --depth_;
    return Step::kEnd;
  }
  if (!first) {
    if (cur() != ',') {
      (void)(at_end() ? fail("EOF while parsing a list") : fail_here("expected `,` or `]`"));
      return Step::kError;
    }
    ++pos_;
    skip_ws();
    // Checked here because the caller would otherwise try to read an element at the bracket and
    // report a missing value.
    if (cur() == ']') {
      fail_here("trailing comma");
      return Step::kError;
    }
  }
  first = false;
  return Step::kItem;
}

// Call after reading n elements, with the cursor just behind the last one. A closing bracket ends
// the array and gives its depth level back.
bool Reader::end_exact_array(std::size_t n) {
  if (failed_) return false;
  skip_ws();
  if (cur() == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (mode_ != Mode::kBuffered) return at_end() ? fail("EOF while parsing a list") : fail_here("trailing characters");
  // Count what is left, so the refusal says how long the sequence was.
  std::size_t total = n;
  // At least one element counts as read, so next_element demands a comma. For [1,2,3,4] read as
  // two elements, 3 and 4 are skipped here and the refusal says "invalid length 4, expected 2
  // elements in sequence". A syntax error among them is reported instead.
  bool first = false;
  for (;;) {
    const Step step = next_element(first);
    if (step == Step::kError) return false;
    if (step == Step::kEnd) break;
    if (!skip_value()) return false;
    ++total;
  }
  return fail(fmt::format("invalid length {}, expected {} element{} in sequence", total, n, n == 1 ? "" : "s"));
}

// Pushes and pops do nothing unless paths are tracked, so callers may pair them unconditionally.
// The key is copied, since the view may point into a buffer that is reused.
void Reader::push_key(std::string_view key) {
  if (tracks_path()) path_.push_back(Segment{false, 0, std::string(key)});
}

void Reader::push_index(std::size_t index) {
  if (tracks_path()) path_.push_back(Segment{true, index, {}});
}

void Reader::pop_path() {
  if (tracks_path() && !path_.empty()) path_.pop_back();
}

// Builds a generic value of whatever type comes next. When it fails, `out` may hold a partly
// filled container.
bool Reader::read_any(nlohmann::json& out) {
  if (failed_) return false;
  return read_any_at(out);
}

bool Reader::read_any_at(nlohmann::json& out) {
  // Recursion is bounded by kMaxDepth through begin_array/begin_object.
  switch (peek()) {
    case Type::kNull:
      out = nullptr;
      return read_null();
    case Type::kBool: {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case Type::kNumber: {
      Number n;
      if (!read_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::kInt: out = n.i; break;
        case Number::Kind::kUInt: out = n.u; break;
        case Number::Kind::kFloat: out = n.f; break;
      }
      return true;
    }
    case Type::kString: {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Type::kArray: {
      if (!begin_array()) return false;
      out = nlohmann::json::array();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        const Step step = next_element(first);
        if (step == Step::kEnd) return true;
        if (step == Step::kError) return false;
        // Pushed before the element is read so that a refusal inside it names this index. On
        // failure the step is not popped, which does no harm: the path was already put into the
        // error.
        push_index(i);
        nlohmann::json element;
        if (!read_any_at(element)) return false;
        pop_path();
        out.push_back(std::move(element));
      }
    }
    case Type::kObject: {
      if (!begin_object()) return false;
      out = nlohmann::json::object();
      bool first = true;
      std::string_view key_view;
      for (;;) {
        const Step step = next_member(first, key_view);
        if (step == Step::kEnd) return true;
        if (step == Step::kError) return false;
        // The copy is needed because reading a nested object reuses key_scratch_, while the key is
        // still wanted for the insertion afterwards.
        std::string key(key_view);
        push_key(key);
        nlohmann::json value;
        if (!read_any_at(value)) return false;
        pop_path();
        out[key] = std::move(value);  // a repeated key keeps its last value
      }
    }
    case Type::kInvalid: break;
  }
  return at_end() ? fail("EOF while parsing a value") : fail_here("expected value");
}

// Call after the last value. Text left over is refused, except in kBody mode, where whatever
// follows the value is not looked at.
bool Reader::finish() {
  if (failed_) return false;
  if (mode_ == Mode::kBody) return true;
  skip_ws();
  if (!at_end()) return fail_here("trailing characters");
  return true;
}

}  // namespace dadid::json
