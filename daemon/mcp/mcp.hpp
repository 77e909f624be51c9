#pragma once

// `daziv-ivozer mcp --config <path>`: an MCP tool server for one agent over
// standard input and output. One JSON-RPC request per line in, one reply
// line out for each request that carries an id; requests are served one at
// a time, in order, on the calling thread. Nothing but replies is written to
// standard output; logs go to standard error.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp {

// Start-up (configuration, ledger, memory negotiation, scorer, context),
// then the loop on file descriptors 0 and 1. Succeeds only at the end of
// input; an input that fails or is not UTF-8, or a reply that cannot be
// written, ends it with an io error.
Result<void> run_mcp(const std::filesystem::path& config_path);

// The loop itself over the given descriptors.
Result<void> serve_lines(const tools::McpContext& context, int in_fd, int out_fd);

// The reply to one parsed request, as compact JSON text; never fails. The
// caller drops it for a notification.
std::string handle_request(const tools::McpContext& context, const nlohmann::json& request);

// Writes the reply and one "\n", all of it, retrying interrupted and partial
// writes; a write that takes no bytes is a failure.
Result<void> write_response(int fd, std::string_view reply);

}  // namespace dadid::daemon::mcp
