/*
 * Writes configuration text to disk and quotes values for it, so that whoever assembles the text
 * passes strings and paths through the quoting first and hands over the finished whole.
 */
#include "daemon/setup/config_file.hpp"

#include <cstdio>

#include "daemon/base/atomic_file.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::setup {

namespace fs = std::filesystem;

Result<void> write_config_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // weakly_canonical also resolves a link whose target does not exist yet, so the write can
    // create that file.
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return fail(DaemonError::io(ec));
    return write_owner_only_atomic(target, text);
  }
  return write_owner_only_atomic(path, text);
}

std::string toml_basic_string(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string toml_path_string(const fs::path& path) { return toml_basic_string(path_text(path)); }

}  // namespace dadid::daemon::setup
