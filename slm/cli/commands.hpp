#pragma once

#include "slm/cli/cli.hpp"
#include "slm/core/error.hpp"

namespace qx_slm::cli {

// Text generation: the command line without a subcommand.
Result<void> run_generate(const Cli& cli);
Result<void> run_embed(const EmbedArgs& args);
// The model server; hands the options over.
Result<void> run_serve(ServeArgs args);

// Runs what the command line asks for.
Result<void> dispatch(const Cli& cli);

}  // namespace qx_slm::cli
