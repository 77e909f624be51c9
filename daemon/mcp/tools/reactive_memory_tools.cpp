#include "daemon/mcp/tools/reactive_memory_tools.hpp"

#include <algorithm>

#include "daemon/base/text.hpp"
#include "daemon/mcp/tools/query_tools.hpp"

namespace dadid::daemon::mcp::tools::reactive_memory_tools {

std::expected<std::uint64_t, ToolCallError> parse_limit(const nlohmann::json& arguments) {
  const nlohmann::json* limit = member(arguments, "limit");
  if (limit == nullptr) return kDefaultLimit;
  // A whole number written without a fraction; 2.0 is a float and refused.
  if (limit->is_number_unsigned() || (limit->is_number_integer() && limit->get<std::int64_t>() >= 0)) {
    const auto n = limit->is_number_unsigned() ? limit->get<std::uint64_t>()
                                               : static_cast<std::uint64_t>(limit->get<std::int64_t>());
    if (n == 0) return std::unexpected(ToolCallError::invalid_arguments("limit must be greater than zero"));
    return std::min(n, kMaxLimit);
  }
  return std::unexpected(ToolCallError::invalid_arguments("limit must be a positive integer"));
}

protocol::Citation hit_to_citation(protocol::MemoryHit hit) { return protocol::Citation::from_hit(std::move(hit)); }

protocol::ReactiveMemoryAnswer build_answer(std::vector<protocol::MemoryHit> hits) {
  std::vector<protocol::Citation> citations;
  citations.reserve(hits.size());
  for (auto& h : hits) citations.push_back(hit_to_citation(std::move(h)));
  return protocol::ReactiveMemoryAnswer::from_citations(std::move(citations), protocol::MemoryScope::kPersonal);
}

ToolResult query_reactive_memory(const McpContext& context, const nlohmann::json& arguments) {
  const nlohmann::json* query = member(arguments, "query");
  if (query == nullptr || !query->is_string()) {
    return std::unexpected(ToolCallError::invalid_arguments("query is required"));
  }
  const std::string& text = query->get_ref<const std::string&>();
  if (trim_unicode(text).empty()) {
    protocol::ReactiveMemoryAnswer empty;
    empty.scope = protocol::MemoryScope::kPersonal;
    empty.empty_reason = protocol::EmptyReason::kEmptyQuery;
    return text_content_json(empty.serialize());
  }
  DADID_ASSIGN_OR_RETURN(const std::uint64_t limit, parse_limit(arguments));
  DADID_ASSIGN_OR_RETURN(auto hits, as_tool(context.memory->search(text, {}, limit)));
  return text_content_json(build_answer(std::move(hits)).serialize());
}

}  // namespace dadid::daemon::mcp::tools::reactive_memory_tools
