/*
 * Fills in the tokenizer, weights and config one after another, each from the caller's local path
 * or through fetch_file on one shared client. The first fetch that fails returns its error at
 * once, and no partial result is handed back. Local paths are taken as given, without a check that
 * they exist.
 */
#include "slm/hub/model_files.hpp"

#include <string_view>

#include "slm/hub/client.hpp"
#include "slm/hub/safetensors.hpp"

namespace qx_slm::hub {

Result<ModelFiles> resolve_model_files(const std::string& model_id, const std::string& revision,
                                       const LocalFiles& local, WeightLayout layout) {
  DADID_ASSIGN_OR_RETURN(auto client, HubClient::create(ProgressMode::Auto));
  // The handle points into client, so both live until the function returns.
  const RepoHandle repo = client.repo_for(model_id, revision);
  const ModelRef model{model_id, revision};
  const auto fetch = [&](std::string_view file) { return client.fetch_file(repo, model, file); };

  ModelFiles files;
  if (local.tokenizer) {
    files.tokenizer = *local.tokenizer;
  } else {
    DADID_ASSIGN_OR_RETURN(files.tokenizer, fetch("tokenizer.json"));
  }
  if (local.weights) {
    files.weights = *local.weights;
  } else {
    // A sharded model names its shards in an index; without one, one file.
    std::optional<std::vector<std::filesystem::path>> shards;
    if (layout == WeightLayout::kMaybeSharded) {
      // A failure here is not returned; it leaves shards unset, which selects the single file
      // below.
      if (auto listed = safetensors::load_safetensors(repo, "model.safetensors.index.json")) shards = std::move(*listed);
    }
    if (shards) {
      files.weights = std::move(*shards);
    } else {
      DADID_ASSIGN_OR_RETURN(auto single, fetch("model.safetensors"));
      files.weights.push_back(std::move(single));
    }
  }
  if (local.config) {
    files.config = *local.config;
  } else {
    DADID_ASSIGN_OR_RETURN(files.config, fetch("config.json"));
  }
  return files;
}

}  // namespace qx_slm::hub
