#pragma once

// The change history of one session's files in the repository's version
// history, and the consequence signals a path carries: its class, how widely
// it changes together with other files, and how often it was revised.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "daemon/store/version_history.hpp"

namespace dadid::daemon::pause {

// Declared in the order a path's signals are listed.
enum class ConsequenceSignal {
  kHighConsequencePath,
  kDataAffectingPath,
  kConfigOrDependencyPath,
  kWideCoChange,
  kRepeatedRevision,
};

// Other paths collected per entry of `co_changed`; a full set reads as a
// wide co-change.
inline constexpr std::size_t kCoChangeCap = 10;
// Revisions that make a path's revision repeated.
inline constexpr std::uint64_t kRepeatedRevisions = 2;

struct ChangeHistory {
  // Past revisions per path, for the paths the session touched.
  std::map<std::string, std::uint64_t, std::less<>> revisions;
  // Per such path, the other paths changed in the same revisions (at most 10).
  std::map<std::string, std::set<std::string>, std::less<>> co_changed;

  // Counts, over `revisions` in the given order, the revisions of every path
  // in the `filesTouched` of the session's events.
  static ChangeHistory of_session(const std::vector<protocol::AgentSessionEvent>& events,
                                  const std::vector<store::Revision>& revisions);

  std::uint64_t revisions_of(std::string_view path) const;
  std::set<ConsequenceSignal> signals(std::string_view path) const;

  friend bool operator==(const ChangeHistory&, const ChangeHistory&) = default;
};

}  // namespace dadid::daemon::pause
