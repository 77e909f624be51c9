#pragma once

// "query_reactive_memory": memory hits shaped as a cited answer. The daemon
// never writes the answer text itself; it cites what the store returned.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "dadid_protocol/reactive_memory_answer.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::reactive_memory_tools {

inline constexpr std::uint64_t kDefaultLimit = 10;
inline constexpr std::uint64_t kMaxLimit = 256;

// "limit" is judged only when the query is not blank, so its refusal waits
// in the Arg for the tool: a non-negative integer is taken as it is, 0 and
// every other value are refused.
struct ReactiveQueryArgs {
  Arg<std::string> query;
  Arg<std::uint64_t> limit;
};
DADID_JSON_READ_RECORD(ReactiveQueryArgs);

protocol::Citation hit_to_citation(protocol::MemoryHit hit);
// Personal scope, citations in the citation order.
protocol::ReactiveMemoryAnswer build_answer(std::vector<protocol::MemoryHit> hits);

ToolResult query_reactive_memory(const McpContext& context, const ReactiveQueryArgs& args);

}  // namespace dadid::daemon::mcp::tools::reactive_memory_tools
