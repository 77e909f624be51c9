#pragma once

// Matches request paths against patterns made of literal segments and
// ":name" captures (one whole, non-empty segment each). Matching is exact: no
// trailing-slash variant, no case folding, no prefix match. A literal segment
// wins over a capture at the same position; when the literal branch leads
// nowhere the capture is tried.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dadid::net::server {

class PathTrie {
 public:
  PathTrie();
  ~PathTrie();
  PathTrie(PathTrie&&) noexcept;
  PathTrie& operator=(PathTrie&&) noexcept;

  // Adds a pattern ("/sessions/:session_id/events") and returns its id; the
  // same pattern text added again returns the first id. Two patterns that
  // differ only in capture names are the same path and return the first id
  // too. An empty pattern or one not starting with '/' gives nullopt.
  std::optional<std::size_t> add(std::string_view pattern);

  struct Match {
    std::size_t id = 0;
    // Capture names with their raw (still percent-encoded) segments.
    std::vector<std::pair<std::string, std::string_view>> captures;
  };
  std::optional<Match> match(std::string_view path) const;

  std::size_t size() const { return patterns_.size(); }
  const std::string& pattern(std::size_t id) const { return patterns_[id]; }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<std::string> patterns_;
  std::vector<std::vector<std::string>> capture_names_;
};

}  // namespace dadid::net::server
