#pragma once

// Read-only looks at the developer's disk: the agent's projects directory
// (one encoded directory per project, one `<session id>.jsonl` per session)
// and the Git facts of each decoded project. Blocking: run on a worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_capture/error.hpp"

namespace dadid::capture {

inline constexpr std::size_t kMaxProjects = 512;
inline constexpr std::size_t kMaxSessionsPerProject = 256;

struct DiscoveredSession {
  std::string session_id;  // the file stem
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_at;  // whole seconds since the epoch
};

struct DiscoveredProject {
  std::string encoded_name;
  std::optional<std::filesystem::path> decoded_path;
  bool decoded_ok = false;
  bool is_git_repo = false;
  std::optional<std::uint64_t> commit_count;
  std::vector<DiscoveredSession> sessions;  // sorted by id, at most 256
  bool sessions_truncated = false;
};

struct DiscoveryReport {
  std::vector<DiscoveredProject> projects;  // at most 512
  bool truncated = false;
  bool root_present = true;
};

// A missing directory is an empty report with root_present false; any other
// failure is an Io error naming the step.
CaptureResult<DiscoveryReport> discover_claude_projects(const std::filesystem::path& projects_dir);

// The encoded form of one path component: ASCII letters and digits kept,
// every other character (a whole UTF-8 character counts once) becomes "-".
std::string encode_project_path(std::string_view name);

// Decodes "-Users-dev-my-app" by walking the real directory tree; nothing when
// no reading or more than one reading exists.
std::optional<std::filesystem::path> decode_project_dir_name(std::string_view name);

// Appends every directory under `base` whose encoded relative path is
// `suffix`; stops once two are found (the answer is ambiguous then).
void resolve_encoded_suffix(const std::filesystem::path& base, std::string_view suffix,
                            std::vector<std::filesystem::path>& candidates);

struct GitFacts {
  bool is_git_repo = false;
  std::optional<std::uint64_t> commit_count;  // commits reachable from HEAD
};
GitFacts git_facts(const std::filesystem::path& project_path);

// The decoded path as text when present, else the encoded name.
std::string project_sort_key(const DiscoveredProject& project);

}  // namespace dadid::capture
