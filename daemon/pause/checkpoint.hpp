#pragma once

// Checkpoint areas: the folders in which the developer, in earlier sessions,
// habitually read a file before accepting a change there. A change inside
// one is watched; the pause engine stays quiet about it.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/agent_session.hpp"

namespace dadid::daemon::pause {

namespace checkpoint {

// The text before the last "/"; empty (the repository root) when there is no
// "/" or the only one is the first byte.
std::string_view area_of(std::string_view path);

// Whether a file at `path` lies inside `area`. The empty area covers files at
// the repository root only; any other area covers paths below it, not the
// area itself nor a sibling sharing its leading name (srcx/a for src).
bool area_covers(std::string_view area, std::string_view path);

}  // namespace checkpoint

struct Checkpoints {
  // Areas looked into at least twice, byte order.
  std::set<std::string, std::less<>> areas;

  // One pass over other sessions' events, oldest first: a read of a file
  // followed, in the same session, by an accepted change in that file's area
  // counts one look for the area.
  static Checkpoints discover(const std::vector<protocol::AgentSessionEvent>& prior_events);

  // Whether any checkpoint area covers the path.
  bool covers(std::string_view path) const;

  friend bool operator==(const Checkpoints&, const Checkpoints&) = default;
};

// Looks an area needs to become a checkpoint.
inline constexpr std::uint64_t kCheckpointLooks = 2;

}  // namespace dadid::daemon::pause
