#pragma once

// Where an engine's files come from: a local path the caller named, else the
// hub (cache first, then a download with progress).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "slm/core/error.hpp"
#include "slm/hub/client.hpp"

namespace qx_slm::engines {

struct HubFiles {
  hub::HubClient client;
  hub::RepoHandle repo;  // points into client
  hub::ModelRef model;

  Result<std::filesystem::path> fetch(std::string_view file) const;
  Result<std::filesystem::path> local_or_fetch(const std::optional<std::filesystem::path>& local,
                                               std::string_view file) const;
  // The whole file, from the local path or the hub.
  Result<std::string> read_local_or_fetch(const std::optional<std::filesystem::path>& local,
                                          std::string_view file) const;
};

// Creates the hub client (progress mode Auto) and the repository handle;
// no network request is made.
Result<HubFiles> open_hub(const std::string& model_id, const std::string& revision);

}  // namespace qx_slm::engines
