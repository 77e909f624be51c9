#include "daemon/mcp/tools/query_tools.hpp"

#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/memory.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/guidance_store.hpp"

namespace dadid::daemon::mcp::tools {

namespace {

// The number of hits "query_memory" always asks for.
constexpr std::uint64_t kQueryMemoryLimit = 10;

// A Feedback record: "{key} object is required" when missing; a value that
// does not decode, null included, or whose fields fail the feedback check is
// "invalid feedback: {}" with the decoder's message.
struct FeedbackRecord {
  static bool read(json::Reader& r, Arg<protocol::Feedback>& out) {
    std::string_view text;
    if (!r.capture_value(text)) return false;
    json::Reader reader(text, json::Reader::Mode::kValue);
    protocol::Feedback feedback;
    if (!json::Codec<protocol::Feedback>::read(reader, feedback) || !reader.finish()) {
      out.refusal = "invalid feedback: " + reader.take_error().text();
    } else if (auto field = pipeline::feedback_field_error(feedback)) {
      out.refusal = "invalid feedback: " + field->text();
    } else {
      out.value = std::move(feedback);
    }
    return true;
  }
  static std::optional<std::string> fault(std::string_view key, const Arg<protocol::Feedback>& in) {
    if (!in.refusal.empty()) return in.refusal;
    if (!in.value) return fmt::format("{} object is required", key);
    return std::nullopt;
  }
};

constexpr auto kGuidanceFields =
    json::record<GuidanceArgs>("GuidanceArgs", arg<Text>("event_id", &GuidanceArgs::event_id));
constexpr auto kFeedbackFields =
    json::record<FeedbackArgs>("FeedbackArgs", arg<FeedbackRecord>("feedback", &FeedbackArgs::feedback));
constexpr auto kMemoryQueryFields =
    json::record<MemoryQueryArgs>("MemoryQueryArgs", arg<Text>("query", &MemoryQueryArgs::query));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(GuidanceArgs, checked<kGuidanceFields>())
DADID_JSON_READ_RECORD_IMPL(FeedbackArgs, checked<kFeedbackFields>())
DADID_JSON_READ_RECORD_IMPL(MemoryQueryArgs, checked<kMemoryQueryFields>())

ToolResult query_guidance(const McpContext& context, const GuidanceArgs& args) {
  DADID_ASSIGN_OR_RETURN(auto cards, as_tool(store::GuidanceStore(context.pool).list_for_event(*args.event_id.value)));
  return text_content_json(protocol::write_guidance_list(cards));
}

ToolResult record_feedback(const McpContext& context, const FeedbackArgs& args) {
  DADID_ASSIGN_OR_RETURN(auto recorded, as_tool(context.pipeline->record_feedback(*args.feedback.value)));
  return text_content_json(protocol::write_feedback(recorded));
}

ToolResult query_memory(const McpContext& context, const MemoryQueryArgs& args) {
  DADID_ASSIGN_OR_RETURN(auto hits, as_tool(context.memory->search(*args.query.value, {}, kQueryMemoryLimit)));
  return text_content_json(protocol::write_memory_hits(hits));
}

}  // namespace dadid::daemon::mcp::tools
