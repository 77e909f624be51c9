#include "daemon/pause/history.hpp"

#include <unordered_set>

#include "daemon/pause/thresholds.hpp"

namespace dadid::daemon::pause {

ChangeHistory ChangeHistory::of_session(const std::vector<protocol::AgentSessionEvent>& events,
                                        const std::vector<store::Revision>& revisions) {
  std::unordered_set<std::string_view> touched;
  for (const auto& event : events) {
    for (const auto& file : event.files_touched) touched.insert(file);
  }
  ChangeHistory out;
  if (touched.empty()) return out;
  for (const auto& revision : revisions) {
    for (const auto& path : revision.changed_paths) {
      if (!touched.contains(path)) continue;
      ++out.revisions[path];
      auto& others = out.co_changed[path];
      for (const auto& other : revision.changed_paths) {
        if (others.size() >= kCoChangeCap) break;
        if (other != path) others.insert(other);
      }
    }
  }
  return out;
}

std::uint64_t ChangeHistory::revisions_of(std::string_view path) const {
  const auto it = revisions.find(path);
  return it == revisions.end() ? 0 : it->second;
}

std::set<ConsequenceSignal> ChangeHistory::signals(std::string_view path) const {
  std::set<ConsequenceSignal> out;
  if (thresholds::is_high_consequence_path(path)) out.insert(ConsequenceSignal::kHighConsequencePath);
  if (thresholds::is_data_affecting_path(path)) out.insert(ConsequenceSignal::kDataAffectingPath);
  if (thresholds::is_config_or_dependency_path(path)) out.insert(ConsequenceSignal::kConfigOrDependencyPath);
  if (const auto it = co_changed.find(path); it != co_changed.end() && it->second.size() >= kCoChangeCap) {
    out.insert(ConsequenceSignal::kWideCoChange);
  }
  if (revisions_of(path) >= kRepeatedRevisions) out.insert(ConsequenceSignal::kRepeatedRevision);
  return out;
}

}  // namespace dadid::daemon::pause
