#include "daemon/pause/checkpoint.hpp"

#include <cstdint>
#include <map>
#include <unordered_map>

#include "daemon/pause/thresholds.hpp"

namespace dadid::daemon::pause {

using protocol::AgentDecision;
using protocol::AgentSessionEventKind;

namespace checkpoint {

std::string_view area_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return path.substr(0, slash);
}

bool area_covers(std::string_view area, std::string_view path) {
  if (area.empty()) return path.find('/', 1) == std::string_view::npos;
  return path.size() > area.size() && path.starts_with(area) && path[area.size()] == '/';
}

}  // namespace checkpoint

Checkpoints Checkpoints::discover(const std::vector<protocol::AgentSessionEvent>& prior_events) {
  // Per session, the areas read since their last accepted change. Whether
  // the read came after a failed check does not change what counts, so
  // only the areas are kept.
  std::unordered_map<std::string, std::set<std::string, std::less<>>> pending;
  std::map<std::string, std::uint64_t, std::less<>> looks;
  for (const auto& event : prior_events) {
    if (event.kind == AgentSessionEventKind::kToolCall) {
      if (!event.summary || !thresholds::is_read_summary(*event.summary)) continue;
      auto& areas = pending[event.session_id];
      for (const auto& file : event.files_touched) areas.emplace(checkpoint::area_of(file));
    } else if (event.kind == AgentSessionEventKind::kUserDecision && event.decision == AgentDecision::kAccepted) {
      const auto it = pending.find(event.session_id);
      if (it == pending.end()) continue;
      for (const auto& file : event.files_touched) {
        const auto area = it->second.find(checkpoint::area_of(file));
        if (area == it->second.end()) continue;
        ++looks[*area];
        it->second.erase(area);
      }
    }
  }
  Checkpoints out;
  for (auto& [area, count] : looks) {
    if (count >= kCheckpointLooks) out.areas.insert(area);
  }
  return out;
}

bool Checkpoints::covers(std::string_view path) const {
  if (areas.empty()) return false;
  if (areas.contains(std::string_view()) && checkpoint::area_covers({}, path)) return true;
  // Every other area that covers the path is one of its leading folders.
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (areas.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace dadid::daemon::pause
