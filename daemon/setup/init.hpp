#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"

namespace dadid::daemon::setup {

struct ResolvedToken {
  std::string token;
  bool reused = false;
};

// Each loads the existing configuration afresh; a file that does not load
// counts as absent and yields a new token.
ResolvedToken resolve_bearer_token(const std::filesystem::path& config_path);
std::string resolve_control_token(const std::filesystem::path& config_path);
std::string resolve_capture_token(const std::filesystem::path& config_path);

struct ScoringSettings {
  bool enabled = false;
  std::optional<std::uint32_t> daily_call_cap;
  std::uint64_t poll_interval_secs = 5;
};
// Everything `init` writes, gathered before anything is written.
struct InitInput {
  std::filesystem::path config_path;
  std::filesystem::path ledger_path;
  std::string bind;
  std::string bearer_token;
  std::string control_token;
  std::filesystem::path repo;  // canonical
  std::optional<std::filesystem::path> model_key_file_path;
  std::optional<std::filesystem::path> artifact_key_file_path;
  std::optional<ScoringSettings> scoring;
  // The agent's transcript projects, for discovery and backfill.
  std::optional<std::filesystem::path> claude_projects_dir;
};

// The configuration file `init` writes.
std::string render_config(const InitInput& input);

struct InitOptions {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> repo;
  std::optional<std::filesystem::path> ledger;
  std::string bind;
  bool non_interactive = false;
  bool launchd = false;
};

// `init`: talks to the user on `err` only and may prompt on `in`.
Result<void> handle_init(const InitOptions& options, std::istream& in, std::ostream& err);

// `init --uninstall`.
Result<void> handle_init_uninstall(const std::optional<std::filesystem::path>& config,
                                   const std::optional<std::filesystem::path>& ledger,
                                   const std::optional<std::filesystem::path>& project, bool purge_ledger,
                                   std::ostream& err);

}  // namespace dadid::daemon::setup
