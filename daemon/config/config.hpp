#pragma once

// The daemon's configuration: one TOML file, read once per command and never
// changed afterwards. `Config::load_from_path` is the only reader (writers check
// new text with `load_from_text` before it replaces the file).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_protocol/merge_guard.hpp"
#include "daemon/base/error.hpp"
#include "daemon/config/model_provider.hpp"

namespace dadid::daemon::config {

// One `[[watched_repos]]` entry. Paths are kept exactly as written.
struct WatchedRepo {
  std::filesystem::path path;
  std::uint64_t poll_interval_secs = 0;
  bool file_watcher = false;
  bool branch_watcher = false;
};

// `[vivuzedirivu]`: the hosted memory service.
struct VivuzeDirivuConfig {
  std::string base_url;
  std::string api_key;
  std::string user_id;
  std::string source_site;
};

enum class RawStoragePolicyConfig { RawShortLived, RedactedOnly };

// "raw_short_lived" / "redacted_only".
std::string_view raw_storage_policy_token(RawStoragePolicyConfig policy);
// "RawShortLived" / "RedactedOnly", the form in logs and messages.
std::string_view raw_storage_policy_name(RawStoragePolicyConfig policy);

// `[raw_storage]`; an absent section means exactly these defaults.
struct RawStorageConfig {
  RawStoragePolicyConfig policy = RawStoragePolicyConfig::RawShortLived;
  std::optional<std::filesystem::path> key_file_path;
  std::uint32_t ttl_days = 14;
  std::uint64_t max_artifact_bytes = 1'048'576;
};

// `[whisper.scorer]`. `kind` is held as text and judged by validation.
struct WhisperScorerConfig {
  std::optional<std::string> kind;
  std::optional<std::filesystem::path> artifact_path;
};

// `[whisper]`.
struct WhisperConfig {
  WhisperScorerConfig scorer;
};

// `[review_before_merge]`.
struct ReviewBeforeMergeConfig {
  std::optional<protocol::MergeGuardMode> mode;
};

// `[scoring]`; an absent section means these defaults (scoring off).
struct ScoringConfig {
  bool enabled = false;
  std::optional<std::uint32_t> daily_call_cap;
  std::uint64_t poll_interval_secs = 5;
  bool prefilter_enabled = true;
  std::uint32_t max_concurrent_jobs = 4;
};

// `[workspace.sync]`.
struct SyncPolicy {
  bool events = true;
  bool feedback = true;
  bool audit = false;
  bool rule_pack_pull = true;
  std::uint64_t poll_interval_secs = 60;
};

// `[workspace]`: the hosted workspace connection.
struct WorkspaceConfig {
  std::string id;
  std::string bearer_token;
  std::string control_plane_url;  // trailing "/" removed when loaded
  SyncPolicy sync;
};

// A TOML value of any kind kept as it was read (`identity`, `stakes`).
// Immutable, so copies share it. Its tree is reachable through
// `daemon/config/toml_value.hpp`.
class TomlValue {
 public:
  struct Holder;
  explicit TomlValue(std::shared_ptr<const Holder> holder) : holder_(std::move(holder)) {}
  const Holder& holder() const { return *holder_; }

 private:
  std::shared_ptr<const Holder> holder_;
};

struct Config {
  std::string bearer_token;
  std::optional<std::string> control_token;
  std::optional<std::string> capture_token;
  std::string bind_addr;
  std::filesystem::path ledger_path;
  std::optional<std::filesystem::path> rule_pack_path;
  std::optional<std::string> memory_backend;
  std::vector<WatchedRepo> watched_repos;
  std::optional<WorkspaceConfig> workspace;
  std::optional<std::uint32_t> retention_days;
  std::optional<VivuzeDirivuConfig> vivuzedirivu;
  std::optional<std::filesystem::path> replay_fixture_dir;
  std::optional<RawStorageConfig> raw_storage;
  std::optional<WhisperConfig> whisper;
  std::optional<ReviewBeforeMergeConfig> review_before_merge;
  std::optional<TomlValue> identity;
  std::optional<TomlValue> stakes;
  std::optional<std::filesystem::path> claude_projects_dir;
  std::optional<std::filesystem::path> model_key_file_path;
  std::optional<ScoringConfig> scoring;
  std::optional<ModelProvider> model_provider;

  // Reads, decodes and validates the file. Kind Io when the file cannot be
  // read or is not UTF-8; kind Config with one message for anything else.
  // Nothing is written; a failed load returns no part of the file.
  // A file that is not there fails with missing_config_message.
  static Result<Config> load_from_path(const std::filesystem::path& path);
  // The same decoding and validation of text already read; `path` only names
  // the source. Lets a writer check new text before it replaces a file.
  static Result<Config> load_from_text(std::string_view text, const std::filesystem::path& path);
};

// Checks of the optional sections, also run by `load_from_path`.
Result<void> validate_vivuzedirivu_config(const VivuzeDirivuConfig& section);
Result<void> validate_whisper_scorer_config(const WhisperScorerConfig& scorer);

// "configuration file <path> not found; `daziv-ivozer init` writes it".
std::string missing_config_message(const std::filesystem::path& path);

// Why the workspace's control-plane URL may not carry its bearer token: not
// https (plain http only to a loopback host), user info, a query or a
// fragment, or a control character. The reason never repeats the URL, which
// may hold a secret. Checked at load and again before every request.
std::optional<std::string> control_plane_url_problem(std::string_view url);
// The `[workspace]` rules beyond decoding: the URL above, an id usable as one
// path segment (not "", "." or ".."), a bearer token without control
// characters, and a poll interval of at least one second.
Result<void> validate_workspace_config(const WorkspaceConfig& workspace);

}  // namespace dadid::daemon::config
