#pragma once

// `qx-slm models status` and `qx-slm models pull`: the catalog's models in
// the local hub cache.

#include "slm/core/error.hpp"

namespace qx_slm::cli {

// Which catalog files are cached, on standard output; never touches the network.
Result<void> run_models_status(bool json);

// Downloads whatever the catalog lacks; progress on standard error.
Result<void> run_models_pull(bool json, bool quiet);

}  // namespace qx_slm::cli
