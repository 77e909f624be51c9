#pragma once

#include <cstddef>
#include <string>

namespace dadid::json {

// Why a JSON text, request body or generic value could not be read as the
// record asked for. `message` is the bare reason ("missing field `id`", a cap
// text, ...); `path` names the failing value inside a request body
// ("events[2].kind"); `line`/`column` say where reading of a text stopped
// (both 0 for values read from memory).
struct DecodeError {
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::size_t column = 0;

  // "path: message at line L column C", each part only where known.
  std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace dadid::json
