#pragma once

// Reading an engine's local model files.

#include <filesystem>
#include <string>

#include "slm/core/error.hpp"

namespace qx_slm::engines {

// The whole file.
Result<std::string> read_model_file(const std::filesystem::path& path);

}  // namespace qx_slm::engines
