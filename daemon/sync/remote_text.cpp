/*
 * Walks the repaired UTF-8 one character at a time, escaping control bytes and stopping before the
 * piece that would pass the cap.
 */
#include "daemon/sync/remote_text.hpp"

#include <fmt/format.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon::sync {

std::string remote_text(std::string_view text, std::size_t cap) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(std::min(valid.size(), cap) + 8);
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::string piece;
    std::size_t len = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      piece = fmt::format("\\x{:02x}", c);
    } else {
      // The lead byte alone gives the length, which relies on lossy_utf8 having run.
      len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      len = std::min(len, valid.size() - i);
      piece.assign(valid, i, len);
    }
    // A piece goes in whole or not at all, so no escape is split either.
    if (out.size() + piece.size() > cap) {
      out += "…";
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

}  // namespace dadid::daemon::sync
