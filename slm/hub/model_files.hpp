#pragma once

// Where an engine's files come from: a local path the caller named, else the
// hub (cache first, then a download with progress). Engines load only the
// local paths this gives.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "slm/core/error.hpp"

namespace qx_slm::hub {

// A model's files, all on this machine.
struct ModelFiles {
  std::filesystem::path tokenizer;
  std::vector<std::filesystem::path> weights;
  std::filesystem::path config;
};

// Local files that stand in for the hub's; what is absent comes from the hub.
struct LocalFiles {
  std::optional<std::filesystem::path> tokenizer;
  std::optional<std::vector<std::filesystem::path>> weights;
  std::optional<std::filesystem::path> config;
};

enum class WeightLayout {
  kSingle,        // model.safetensors
  kMaybeSharded,  // the shards of model.safetensors.index.json, else model.safetensors
};

// Creates the hub client (progress mode Auto) even when every file is local,
// then resolves the tokenizer, the weights and config.json, in that order.
Result<ModelFiles> resolve_model_files(const std::string& model_id, const std::string& revision,
                                       const LocalFiles& local, WeightLayout layout);

}  // namespace qx_slm::hub
