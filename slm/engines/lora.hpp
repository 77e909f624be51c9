#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slm/core/error.hpp"

namespace qx_slm::engines {

// The members of a PEFT adapter's adapter_config.json that the merge reads;
// every other member is ignored.
struct AdapterConfig {
  std::uint64_t r = 0;
  double lora_alpha = 0;
  bool use_rslora = false;
  std::string peft_type;
  std::optional<std::string> base_model_name_or_path;
};

struct MergeRequest {
  std::filesystem::path adapter_dir;                    // as the user gave it
  std::vector<std::filesystem::path> base_weight_files;  // in the engine's order
  std::optional<std::filesystem::path> cache_dir;        // the engine leaves it absent
};

// `path` unchanged when adapter_config.json and adapter_model.safetensors
// are both regular files in it (links to regular files count).
Result<std::filesystem::path> resolve_adapter_dir(const std::filesystem::path& path);

Result<AdapterConfig> load_adapter_config(const std::filesystem::path& adapter_dir);

// "base_model.model.<name>.lora_A.weight" -> ("<name>.weight", 'A'); the
// same for lora_B; anything else has no base key.
std::optional<std::pair<std::string, char>> peft_lora_to_base_key(std::string_view key);

// lora_alpha / r, or lora_alpha / sqrt(r) with rsLoRA.
double lora_scale(const AdapterConfig& config);

// Root of the merged-weight cache: cache_dir when given, else
// $QX_SLM_CACHE/merged, else $HOME/.cache/qx-slm/merged, else the same
// below the current directory.
std::filesystem::path merged_cache_root(const std::optional<std::filesystem::path>& cache_dir);

// Path of the merged model.safetensors for the request, reused from the
// cache when its key directory already holds one, else merged and written.
Result<std::filesystem::path> ensure_merged_weights(const MergeRequest& request);

}  // namespace qx_slm::engines
