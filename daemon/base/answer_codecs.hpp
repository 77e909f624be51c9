#pragma once

// Field codecs for answer records (`.with_codec<C>()`, dadid_json/record.hpp).
//
// SortedValue writes a field as its generic value: every object in it with
// its keys byte-sorted, whatever order its own record declares them in, for
// answers that nest stored records and have always sorted their keys.
//
// WrittenAs<kSpec> writes a value, an optional one (null when absent) or a
// list of them with the record's field table `kSpec`: a row type of a lower layer
// given the keys of one answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/codec.hpp"
#include "dadid_json/record.hpp"
#include "dadid_json/writer.hpp"

namespace dadid::daemon {

struct SortedValue {
  template <class T>
  static void write(std::string& out, const T& value) {
    json::append_value(out, json::to_value(value));
  }
};

template <const auto& kSpec>
struct WrittenAs {
  template <class R>
  static void write(std::string& out, const R& value) {
    json::write_record(out, value, kSpec);
  }
  template <class R>
  static void write(std::string& out, const std::optional<R>& value) {
    if (value) {
      write(out, *value);
    } else {
      out += "null";
    }
  }
  template <class R>
  static void write(std::string& out, const std::vector<R>& rows) {
    out.push_back('[');
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.push_back(',');
      write(out, rows[i]);
    }
    out.push_back(']');
  }
};

// For answers written straight out, member by member: ",\"key\":" before
// each member after the first, and a string member only when it is present.
inline void append_next_key(std::string& out, std::string_view key) {
  out += ',';
  json::append_string(out, key);
  out += ':';
}

inline void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  append_next_key(out, key);
  json::append_string(out, *value);
}

}  // namespace dadid::daemon
