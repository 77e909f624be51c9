#pragma once

// Guidance, feedback and raw memory reads for the agent.

#include <nlohmann/json.hpp>

#include <string>

#include "dadid_protocol/feedback.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"

namespace dadid::daemon::mcp::tools {

struct GuidanceArgs {
  Arg<std::string> event_id;
};
DADID_JSON_READ_RECORD(GuidanceArgs);

// "feedback": the Feedback record, checked as the feedback route checks it.
struct FeedbackArgs {
  Arg<protocol::Feedback> feedback;
};
DADID_JSON_READ_RECORD(FeedbackArgs);

struct MemoryQueryArgs {
  Arg<std::string> query;
};
DADID_JSON_READ_RECORD(MemoryQueryArgs);

// Every card issued for "event_id", oldest first (ties in insertion order).
ToolResult query_guidance(const McpContext& context, const GuidanceArgs& args);
// Records the feedback through the pipeline.
ToolResult record_feedback(const McpContext& context, const FeedbackArgs& args);
// Ten memory hits for "query", untrimmed, in the provider's order.
ToolResult query_memory(const McpContext& context, const MemoryQueryArgs& args);

}  // namespace dadid::daemon::mcp::tools
