/*
 * Counts how often the files a session touched were revised, gathers the paths that changed with
 * them, and turns both into consequence signals. of_session builds the two maps in one pass over
 * the revisions; signals then combines them with path rules that need no history.
 */
#include "daemon/pause/history.hpp"

#include <algorithm>
#include <unordered_map>

#include "daemon/pause/thresholds.hpp"

namespace dadid::daemon::pause {

ChangeHistory ChangeHistory::of_session(const std::vector<protocol::AgentSessionEvent>& events,
                                        const std::vector<store::Revision>& revisions) {
  // Counted on views into the inputs; owned texts are made once per path at
  // the end, so a long history costs hash lookups rather than allocations.
  struct Tally {
    std::uint64_t revisions = 0;
    std::vector<std::string_view> others;  // at most kCoChangeCap, no duplicates
  };
  // The keys are views of strings owned by `events`, which must stay unchanged until the owned
  // copies are made below.
  std::unordered_map<std::string_view, Tally> touched;
  for (const auto& event : events) {
    for (const auto& file : event.files_touched) touched.try_emplace(file);
  }
  ChangeHistory out;
  if (touched.empty()) return out;
  for (const auto& revision : revisions) {
    for (const auto& path : revision.changed_paths) {
      const auto it = touched.find(path);
      if (it == touched.end()) continue;
      Tally& tally = it->second;
      ++tally.revisions;
      for (const auto& other : revision.changed_paths) {
        // Once ten others are held the rest are ignored, so which ten are kept depends on the
        // order of the revisions.
        if (tally.others.size() >= kCoChangeCap) break;
        if (other != path && std::ranges::find(tally.others, other) == tally.others.end()) {
          tally.others.emplace_back(other);
        }
      }
    }
  }
  for (const auto& [path, tally] : touched) {
    // A touched file with no past revision gets no entry in either map, and revisions_of reads it
    // as 0.
    if (tally.revisions == 0) continue;
    out.revisions.emplace(std::string(path), tally.revisions);
    out.co_changed.emplace(std::string(path), std::set<std::string>(tally.others.begin(), tally.others.end()));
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
  // Collection stops at the cap, so a full set of 10 means ten or more; 9 others give no signal.
  if (const auto it = co_changed.find(path); it != co_changed.end() && it->second.size() >= kCoChangeCap) {
    out.insert(ConsequenceSignal::kWideCoChange);
  }
  if (revisions_of(path) >= kRepeatedRevisions) out.insert(ConsequenceSignal::kRepeatedRevision);
  return out;
}

}  // namespace dadid::daemon::pause
