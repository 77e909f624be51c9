#include "daemon/mcp/tools/query_tools.hpp"

#include "dadid_protocol/feedback.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/memory.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/guidance_store.hpp"

namespace dadid::daemon::mcp::tools {

namespace {

// The number of hits "query_memory" always asks for.
constexpr std::uint64_t kQueryMemoryLimit = 10;

}  // namespace

const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

ToolResult query_guidance(const McpContext& context, const nlohmann::json& arguments) {
  const nlohmann::json* event_id = member(arguments, "event_id");
  if (event_id == nullptr || !event_id->is_string()) {
    return std::unexpected(ToolCallError::invalid_arguments("event_id is required"));
  }
  DADID_ASSIGN_OR_RETURN(auto cards,
                         as_tool(store::GuidanceStore(context.pool).list_for_event(event_id->get<std::string>())));
  return text_content_json(protocol::write_guidance_list(cards));
}

ToolResult record_feedback(const McpContext& context, const nlohmann::json& arguments) {
  const nlohmann::json* value = member(arguments, "feedback");
  if (value == nullptr) return std::unexpected(ToolCallError::invalid_arguments("feedback object is required"));
  auto feedback = protocol::read_feedback_value(*value);
  if (!feedback) {
    return std::unexpected(ToolCallError::invalid_arguments("invalid feedback: " + feedback.error().text()));
  }
  if (auto field = pipeline::feedback_field_error(*feedback)) {
    return std::unexpected(ToolCallError::invalid_arguments("invalid feedback: " + field->text()));
  }
  DADID_ASSIGN_OR_RETURN(auto recorded, as_tool(context.pipeline->record_feedback(std::move(*feedback))));
  return text_content_json(protocol::write_feedback(recorded));
}

ToolResult query_memory(const McpContext& context, const nlohmann::json& arguments) {
  const nlohmann::json* query = member(arguments, "query");
  if (query == nullptr || !query->is_string()) {
    return std::unexpected(ToolCallError::invalid_arguments("query is required"));
  }
  DADID_ASSIGN_OR_RETURN(auto hits,
                         as_tool(context.memory->search(query->get_ref<const std::string&>(), {}, kQueryMemoryLimit)));
  return text_content_json(protocol::write_memory_hits(hits));
}

}  // namespace dadid::daemon::mcp::tools
