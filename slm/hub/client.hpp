#pragma once

// The model server's only road to model files: what is cached, fetching one
// file with progress events, a whole model, or the catalog.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/hub/api.hpp"
#include "slm/hub/catalog.hpp"
#include "slm/hub/progress.hpp"

namespace qx_slm::hub {

// One model repository at one revision, as the download client sees it.
struct RepoHandle {
  const HubApi* api = nullptr;
  std::string model_id;
  std::string revision;
  bool terminal_bar = false;  // the effective mode is Human
};

class HubClient {
 public:
  static Result<HubClient> create(ProgressMode mode);

  RepoHandle repo_for(std::string_view model_id, std::string_view revision) const;
  // Cache inspection only; problems show as missing files.
  std::vector<std::string> missing_files(const ModelSpec& spec) const;
  Result<std::filesystem::path> fetch_file(const RepoHandle& repo, const ModelRef& model, std::string_view file) const;
  Result<void> pull(const ModelSpec& spec) const;
  Result<void> pull_bundle(std::span<const ModelSpec> specs) const;

  const std::filesystem::path& cache_root() const { return cache_root_; }
  ProgressMode mode() const { return mode_; }
  const HubApi& api() const { return *api_; }

 private:
  HubClient(std::unique_ptr<HubApi> api, std::filesystem::path root, ProgressMode mode)
      : api_(std::move(api)), cache_root_(std::move(root)), mode_(mode) {}
  ProgressMode effective_mode() const;
  Result<void> fetch_shards(const RepoHandle& repo, const ModelRef& model, const std::filesystem::path& index) const;

  std::unique_ptr<HubApi> api_;
  std::filesystem::path cache_root_;
  ProgressMode mode_;
};

// The cache root as display text, invalid UTF-8 replaced.
std::string display_cache_root(const HubClient& client);
// A path as display text, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace qx_slm::hub
