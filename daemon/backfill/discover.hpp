#pragma once

// The agent projects on disk, the repository each stands for, its session
// files and which coding agents are installed there. Reads only; keeps
// nothing between requests. Config when discovery is not configured; a
// failed scan is an Io error whose payload is the whole message.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "daemon/backfill/backfill.hpp"

namespace dadid::daemon::backfill {

struct DiscoveredAgent {
  std::string agent;
  bool detected = false;
  std::uint64_t session_count = 0;
};
DADID_JSON_WRITE_RECORD(DiscoveredAgent);

// One session file; `modified` in whole seconds since the epoch, or null.
struct DiscoveredFile {
  std::optional<std::uint64_t> modified;
  std::string session_id;
  std::uint64_t size_bytes = 0;
};
DADID_JSON_WRITE_RECORD(DiscoveredFile);

// Keys in byte order; the agents are those detected at the project's path.
struct ProjectAnswer {
  std::vector<DiscoveredAgent> agents;
  std::optional<std::uint64_t> commit_count;
  bool decoded_ok = false;
  std::string encoded_name;
  bool is_git_repo = false;
  std::optional<std::string> project_path;
  std::vector<DiscoveredFile> sessions;
  bool sessions_truncated = false;
};
DADID_JSON_WRITE_RECORD(ProjectAnswer);

struct DiscoverAnswer {
  std::vector<ProjectAnswer> projects;
  bool root_present = false;
  bool truncated = false;
};
DADID_JSON_WRITE_RECORD(DiscoverAnswer);

Result<DiscoverAnswer> discover(const Deps& deps, const Request& req);

}  // namespace dadid::daemon::backfill
