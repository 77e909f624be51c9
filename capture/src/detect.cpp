/*
 * Checks one marker path per agent under each root, joins in the session counts set beforehand,
 * and returns the rows sorted. A root listed twice gives its rows twice.
 */
#include "dadid_capture/detect.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "dadid_json/utf8.hpp"

namespace dadid::capture {

namespace pj = ::dadid::json;

std::vector<AgentDetection> AgentDetector::detect(const std::vector<std::filesystem::path>& roots) const {
  struct Marker {
    protocol::AgentKind agent;
    const char* path;
  };
  static constexpr Marker kMarkers[] = {
      {protocol::AgentKind::kClaudeCode, ".claude/settings.json"},
      {protocol::AgentKind::kCodex, ".codex"},
      {protocol::AgentKind::kOpencode, ".opencode"},
      {protocol::AgentKind::kHermes, ".hermes"},
  };
  std::vector<AgentDetection> out;
  for (const auto& root : roots) {
    for (const auto& m : kMarkers) {
      std::error_code ec;
      const bool present = std::filesystem::exists(root / m.path, ec) && !ec;
      // The lookup compares paths, not the directories they lead to, so a count stored for
      // "/w/app" is not found for "/w/app/"; a missing count reads as 0.
      const auto it = counts_.find({root, m.agent});
      out.push_back({root, m.agent, present, it == counts_.end() ? 0 : it->second});
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  // The text keys are made once, up front, so the comparison need not convert paths again.
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(json::lossy_utf8(out[i].root.native()), i);
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes and leaves the rows in place, because keys[i] must keep matching out[i] until
  // the sort is done.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return pj::to_wire(out[a].agent) < pj::to_wire(out[b].agent);
  });
  std::vector<AgentDetection> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace dadid::capture
