/*
 * Checks names before they become cache paths or URL parts, and turns a model id into a folder
 * name. Revisions and repository file names share one segment walk and may nest to any depth,
 * while a model id has a stricter check of its own. The checks report their answer as an error
 * text or a bool and leave acting on it to the caller.
 */
#include "slm/hub/names.hpp"

#include <algorithm>

namespace qx_slm::hub {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// True for an empty string, so callers test the length first.
bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Slash-separated segments, none empty, "." or "..".
std::expected<void, std::string> check_segments(std::string_view text, std::string_view what) {
  if (text.empty()) return std::unexpected(std::string(what) + " is empty");
  if (text.find('\0') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return std::unexpected(std::string(what) + " holds a backslash or NUL");
  }
  if (text.front() == '/') return std::unexpected(std::string(what) + " starts with \"/\"");
  std::size_t start = 0;
  for (;;) {
    // With no slash left, find returns npos and min turns it into the text's size, so the last
    // segment is checked like the others. For "a/" the second round starts at the end and finds an
    // empty segment.
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view seg = text.substr(start, end - start);
    if (seg.empty()) return std::unexpected(std::string(what) + " has an empty segment");
    if (seg == "." || seg == "..") return std::unexpected(std::string(what) + " has a \".\" or \"..\" segment");
    if (end == text.size()) return {};
    start = end + 1;
  }
}

}  // namespace

std::expected<void, std::string> check_model_id(std::string_view id) {
  const auto slash = id.find('/');
  // Exactly one slash passes: "Qwen" fails the first test, "a/b/c" the second.
  if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(std::string("model id must be owner/name"));
  }
  for (const std::string_view seg : {id.substr(0, slash), id.substr(slash + 1)}) {
    if (seg.empty() || seg == "." || seg == "..") return std::unexpected(std::string("model id must be owner/name"));
    if (!std::all_of(seg.begin(), seg.end(), id_char)) {
      return std::unexpected(std::string("model id may hold only letters, digits and \"._-\" around its \"/\""));
    }
  }
  return {};
}

std::expected<void, std::string> check_revision(std::string_view revision) {
  return check_segments(revision, "revision");
}

bool is_commit(std::string_view text) { return text.size() == 40 && lower_hex(text); }

bool is_etag(std::string_view text) { return (text.size() == 40 || text.size() == 64) && lower_hex(text); }

std::expected<void, std::string> check_repo_file(std::string_view file) { return check_segments(file, "file name"); }

// Does no checking itself; an id with more slashes would simply get more "--" pairs.
std::string repo_folder_name(std::string_view model_id) {
  std::string out = "models--";
  for (const char c : model_id) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qx_slm::hub
