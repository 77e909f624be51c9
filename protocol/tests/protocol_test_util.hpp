#pragma once
// What several record tests share.
#include <string>

#include "dadid_json/writer.hpp"

namespace dadid::protocol_testing {

// `s` as a JSON string literal, quotes and escapes included.
inline std::string jq(const std::string& s) {
  std::string out;
  dadid::json::append_string(out, s);
  return out;
}

}  // namespace dadid::protocol_testing
