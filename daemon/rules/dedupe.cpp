/*
 * Builds the text key under which equal rule guidance counts as the same, and the path family that
 * can go into it. The family is found by cutting each path into directories and keeping the
 * leading ones they share.
 */
#include "daemon/rules/dedupe.hpp"

#include <algorithm>

namespace dadid::daemon::rules {

std::string build_dedupe_key(const DedupeKeyInput& input) {
  std::string key;
  key.reserve(input.rule_id.size() + input.repo_key.size() + input.branch.size() + input.path_family.size() + 48);
  key += input.rule_id;
  key += '|';
  key += input.repo_key;
  key += '|';
  key += input.branch;
  key += '|';
  // The bar after an absent commit still goes in, so the fields keep their places:
  // "r|app|main||src".
  if (input.commit) key += *input.commit;
  key += '|';
  key += input.path_family;
  if (input.action_suffix) {
    key += '|';
    key += *input.action_suffix;
  }
  return key;
}

std::vector<std::string_view> directory_segments(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no slash left, npos is cut to the size, so the last piece ends there and the loop
    // stops.
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() < 2) return {};
  pieces.pop_back();
  return pieces;
}

std::string normalize_path_family(std::span<const std::string> paths) {
  if (paths.empty()) return "(none)";
  const auto first = directory_segments(paths.front());
  std::size_t n = first.size();
  for (std::size_t i = 1; i < paths.size() && n > 0; ++i) {
    const auto other = directory_segments(paths[i]);
    std::size_t shared = 0;
    while (shared < n && shared < other.size() && other[shared] == first[shared]) ++shared;
    // n can only shrink: src/a/x.ts and src/b/y.ts share src, so it goes from 2 to 1.
    n = shared;
  }
  if (n == 0) return "(root)";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += '/';
    out += first[i];
  }
  return out;
}

}  // namespace dadid::daemon::rules
