/*
 * Maps paths to pattern ids through a tree with one level per path segment. Adding a pattern walks
 * or creates its nodes and marks the last with an id, which also indexes the stored patterns and
 * capture names. Matching walks the same tree, prefers literal segments, and backs out to a
 * capture when the literal branch fails.
 */
#include "dadid_net/path_trie.hpp"

#include <map>

namespace dadid::net::server {

struct PathTrie::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> capture;
  std::optional<std::size_t> id;
};

namespace {

// Splits "/a/b" into "a", "b"; "/" gives one empty segment.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Skips the leading slash, which callers have checked for. A trailing slash yields a last empty
  // segment, so "/a/" and "/a" differ.
  std::size_t pos = 1;
  while (true) {
    const auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

}  // namespace

PathTrie::PathTrie() : root_(std::make_unique<Node>()) {}
PathTrie::~PathTrie() = default;
PathTrie::PathTrie(PathTrie&&) noexcept = default;
PathTrie& PathTrie::operator=(PathTrie&&) noexcept = default;

std::optional<std::size_t> PathTrie::add(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return std::nullopt;
  Node* node = root_.get();
  std::vector<std::string> names;
  for (auto seg : segments(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) return std::nullopt;
      if (!node->capture) node->capture = std::make_unique<Node>();
      names.emplace_back(seg.substr(1));
      node = node->capture.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  // Capture names don't tell patterns apart: adding "/a/:y" after "/a/:x" returns the first id,
  // and matches keep reporting "x".
  if (node->id) return node->id;
  node->id = patterns_.size();
  patterns_.emplace_back(pattern);
  capture_names_.push_back(std::move(names));
  return node->id;
}

std::optional<PathTrie::Match> PathTrie::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto segs = segments(path);
  std::vector<std::string_view> captured;

  // Depth-first, literal before capture; the depth is at most the number of
  // segments of the longest pattern, so the recursion stays shallow.
  auto walk = [&](auto& self, const Node* node, std::size_t i) -> std::optional<std::size_t> {
    // The path may end on a node that is only a prefix of longer patterns; it has no id, which
    // counts as a miss.
    if (i == segs.size()) return node->id;
    const auto seg = segs[i];
    if (auto it = node->literals.find(seg); it != node->literals.end()) {
      // A miss falls through to the capture: with "/a/b" and "/:x/c", the path "/a/c" fails under
      // "a", then matches with x = "a".
      if (auto hit = self(self, it->second.get(), i + 1)) return hit;
    }
    if (node->capture && !seg.empty()) {
      captured.push_back(seg);
      if (auto hit = self(self, node->capture.get(), i + 1)) return hit;
      // Undoes the push, so a failed branch leaves no value behind to shift the later ones against
      // their names.
      captured.pop_back();
    }
    return std::nullopt;
  };
  const auto id = walk(walk, root_.get(), 0);
  if (!id) return std::nullopt;
  Match m;
  m.id = *id;
  const auto& names = capture_names_[*id];
  for (std::size_t k = 0; k < names.size() && k < captured.size(); ++k) m.captures.emplace_back(names[k], captured[k]);
  return m;
}

}  // namespace dadid::net::server
