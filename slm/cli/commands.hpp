#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "slm/cli/cli.hpp"
#include "slm/core/error.hpp"

namespace qx_slm::cli {

// Text generation: the command line without a subcommand.
Result<void> run_generate(const Cli& cli);
Result<void> run_embed(const EmbedArgs& args);
// The model server; hands the options over.
Result<void> run_serve(ServeArgs args);

// The text generation sends: the prompt as given with --no-chat-template,
// else the one-turn chat form with the thinking switch.
std::string generation_prompt(const Cli& cli);
// --weight-files: every comma-separated piece is a path as given, with no
// trimming and empty pieces kept.
std::vector<std::filesystem::path> split_weight_files(std::string_view list);
// The text embed sends: --prefix over --task over the prompt alone.
std::string embedding_text(const EmbedArgs& args);

// Runs what the command line asks for.
Result<void> dispatch(const Cli& cli);

}  // namespace qx_slm::cli
