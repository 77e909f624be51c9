#include "daemon/mcp/tools/tools.hpp"

#include <array>
#include <utility>

#include "daemon/mcp/tools/dogfood_tools.hpp"
#include "daemon/mcp/tools/draft_tools.hpp"
#include "daemon/mcp/tools/query_tools.hpp"
#include "daemon/mcp/tools/reactive_memory_tools.hpp"
#include "daemon/mcp/tools/rule_candidate_tools.hpp"
#include "daemon/mcp/tools/share_tools.hpp"
#include "daemon/mcp/tools/whisper_tools.hpp"

namespace dadid::daemon::mcp::tools {

namespace detail {
extern const std::string_view kCatalogueJson;
}  // namespace detail

namespace {

using Tool = ToolResult (*)(const McpContext&, const nlohmann::json&);

// Every tool of the catalogue, in its order; null where the tool is not
// built into this program yet.
constexpr std::array<std::pair<std::string_view, Tool>, 18> kTools = {{
    {"dogfood.next_action", &dogfood_tools::dogfood_next_action},
    {"query_guidance", &query_guidance},
    {"query_memory", &query_memory},
    {"query_reactive_memory", &reactive_memory_tools::query_reactive_memory},
    {"record_feedback", &record_feedback},
    {"rule_candidates.import", &rule_candidate_tools::import_candidates},
    {"rule_candidates.list", &rule_candidate_tools::list_candidates},
    {"rule_candidates.approve", &rule_candidate_tools::approve_candidate},
    {"rule_candidates.reject", &rule_candidate_tools::reject_candidate},
    {"drafts.list", &draft_tools::drafts_list},
    {"drafts.accept", &draft_tools::drafts_accept},
    {"drafts.correct", &draft_tools::drafts_correct},
    {"drafts.reject", &draft_tools::drafts_reject},
    {"drafts.set_do_not_share", &draft_tools::drafts_set_do_not_share},
    {"memories.approve_share", &share_tools::memories_approve_share},
    {"observe_context", &whisper_tools::shown_whispers},
    {"whisper_feedback", &whisper_tools::whisper_feedback},
    {"expand_whisper", &whisper_tools::expand_whisper},
}};

}  // namespace

std::string_view list_tools() { return detail::kCatalogueJson; }

ToolResult call_tool(const McpContext& context, std::string_view name, const nlohmann::json& arguments) {
  for (const auto& [tool_name, tool] : kTools) {
    if (tool_name != name) continue;
    if (tool == nullptr) return std::unexpected(ToolCallError::not_available(std::string(name)));
    return tool(context, arguments);
  }
  return std::unexpected(ToolCallError::unknown_tool(std::string(name)));
}

}  // namespace dadid::daemon::mcp::tools
