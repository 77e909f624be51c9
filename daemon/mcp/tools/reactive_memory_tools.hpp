#pragma once

// "query_reactive_memory": memory hits shaped as a cited answer. The daemon
// never writes the answer text itself; it cites what the store returned.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <vector>

#include "dadid_protocol/reactive_memory_answer.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools::reactive_memory_tools {

inline constexpr std::uint64_t kDefaultLimit = 10;
inline constexpr std::uint64_t kMaxLimit = 256;

// "limit": absent gives the default; a non-negative integer is used, capped
// at the maximum; 0 and every other value are refused.
std::expected<std::uint64_t, ToolCallError> parse_limit(const nlohmann::json& arguments);

protocol::Citation hit_to_citation(protocol::MemoryHit hit);
// Personal scope, citations in the citation order.
protocol::ReactiveMemoryAnswer build_answer(std::vector<protocol::MemoryHit> hits);

ToolResult query_reactive_memory(const McpContext& context, const nlohmann::json& arguments);

}  // namespace dadid::daemon::mcp::tools::reactive_memory_tools
