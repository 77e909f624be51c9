#pragma once

// A safetensors index ("model.safetensors.index.json") and its shard files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "slm/core/error.hpp"
#include "slm/hub/client.hpp"

namespace qx_slm::hub::safetensors {

// An index over this size is refused before it is parsed.
inline constexpr std::uintmax_t kMaxIndexBytes = 16 * 1024 * 1024;

// The distinct shard names of the index's weight_map, each checked as a
// relative file name. Their order is not defined.
Result<std::vector<std::string>> filenames_from_index(const std::filesystem::path& path);

// The index and its shards, from the cache or downloaded (no progress events).
Result<std::vector<std::filesystem::path>> load_safetensors(const RepoHandle& repo, std::string_view index_file);

}  // namespace qx_slm::hub::safetensors
