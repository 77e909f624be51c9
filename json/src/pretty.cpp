/*
 * Re-indents JSON text token by token, without parsing it into values, so member order and number
 * spelling stay as written. PrettyObject builds one object around that: the constructor opens the
 * brace, each member call adds a key and a compact value re-indented one level deeper, and end
 * must come last to close it.
 */
#include "dadid_json/pretty.hpp"

#include "dadid_json/writer.hpp"

namespace dadid::json {

namespace {

void newline(std::string& out, std::string_view indent, int level) {
  out.push_back('\n');
  for (int i = 0; i < level; ++i) out.append(indent);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next non-whitespace byte at or after `i`, or '\0'.
char peek_from(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i < s.size() ? s[i] : '\0';
}

}  // namespace

// Expects well-formed JSON. `level` is the depth of the line the text starts on, and the first
// token gets no indent of its own. With two spaces at level 0, [1,2] becomes "[", "  1,", "  2",
// "]" on four lines.
void append_pretty(std::string& out, std::string_view s, std::string_view indent, int level) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    // Brackets, commas and spaces inside a string are not structure, so the token must bypass the
    // switch below.
    if (c == '"') {
      // Copy the string token whole, escapes included.
      const std::size_t start = i++;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
      ++i;
      // A string cut off after a backslash can leave i beyond the end, hence the clamp.
      out.append(s.substr(start, std::min(i, s.size()) - start));
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        ++i;
        // An empty container stays on one line as {} or [], even when white space stood between
        // its brackets.
        if (peek_from(s, i) == close) {
          while (s[i] != close) ++i;
          out.push_back(close);
          ++i;
        } else {
          ++level;
          newline(out, indent, level);
        }
        break;
      }
      case '}':
      case ']':
        --level;
        newline(out, indent, level);
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline(out, indent, level);
        ++i;
        break;
      case ':':
        out += ": ";
        ++i;
        break;
      default:
        out.push_back(c);
        ++i;
        break;
    }
  }
}

PrettyObject::PrettyObject(std::string& out, std::string_view indent, int level)
    : out_(out), indent_(indent), level_(level) {
  out_.push_back('{');
}

void PrettyObject::member(std::string_view key, std::string_view compact_value) {
  if (!empty_) out_.push_back(',');
  empty_ = false;
  newline(out_, indent_, level_ + 1);
  append_string(out_, key);
  out_ += ": ";
  append_pretty(out_, compact_value, indent_, level_ + 1);
}

void PrettyObject::end() {
  // With no members the result is {} without a line break.
  if (!empty_) newline(out_, indent_, level_);
  out_.push_back('}');
}

}  // namespace dadid::json
