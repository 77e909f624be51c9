#pragma once

#include <string>
#include <string_view>

namespace dadid::json {

// Pretty-printed JSON for files a person may read (replay fixtures): one key
// or array element per line, `indent` per level, ": " after each key, empty
// arrays and objects as [] and {}. Values are laid out from the compact text
// our writer made, so key order, escapes and number forms stay exactly those
// of the compact form.

// Appends `compact` (one JSON value, as written by this library) re-laid in
// pretty form; `level` is the nesting level the value starts at.
void append_pretty(std::string& out, std::string_view compact, std::string_view indent, int level);

// An object written member by member in pretty form:
//   PrettyObject obj(out, "  ");
//   obj.member("hits", write_memory_hits(hits));
//   obj.end();
class PrettyObject {
 public:
  PrettyObject(std::string& out, std::string_view indent, int level = 0);
  // `compact_value` is the member's value as compact JSON text.
  void member(std::string_view key, std::string_view compact_value);
  void end();

 private:
  std::string& out_;
  std::string indent_;
  int level_;
  bool empty_ = true;
};

}  // namespace dadid::json
