/*
 * Answers guidance, feedback and memory queries by handing checked arguments to the daemon's own
 * functions and wrapping what they return as text content. Plain text arguments use the shared
 * codec, while feedback has its own, which decodes a whole record and keeps its error as a
 * refusal.
 */
#include "daemon/mcp/tools/query_tools.hpp"

#include "dadid_protocol/guidance.hpp"
#include "dadid_protocol/memory.hpp"
#include "daemon/guidance/guidance.hpp"
#include "daemon/pipeline/feedback.hpp"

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
    // Takes the member's raw text and decodes it with a second reader. A malformed record then
    // fails only that inner reader, and the outer one goes on to the next member; false is
    // returned only if the capture fails.
    if (!r.capture_value(text)) return false;
    json::Reader reader(text, json::Reader::Mode::kValue);
    protocol::Feedback feedback;
    // finish runs only after a successful decode, and its failure also counts as a refusal. Either
    // way the inner reader holds the error used for the message.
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
    // The refusal is tested first because a refused record leaves value empty too, and would
    // otherwise be reported as missing.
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
  DADID_ASSIGN_OR_RETURN(auto cards, as_tool(::dadid::daemon::guidance::for_event(
                                         {context.pool}, request_naming("event_id", *args.event_id.value))));
  // The cards arrive as written JSON, so they go straight into the envelope; text_content would
  // encode them a second time as a string.
  return text_content_json(std::move(cards.text));
}

ToolResult record_feedback(const McpContext& context, const FeedbackArgs& args) {
  // The arguments' decoder has refused a field the feature would.
  protocol::Feedback feedback = *args.feedback.value;
  DADID_ASSIGN_OR_RETURN(auto recorded,
                         as_tool(pipeline::record_feedback({context.pipeline}, {}, feedback)));
  return text_content_json(std::move(recorded.text));
}

ToolResult query_memory(const McpContext& context, const MemoryQueryArgs& args) {
  // The query is passed on just as sent, so an empty string, which the check lets through, reaches
  // the provider too.
  DADID_ASSIGN_OR_RETURN(auto hits, as_tool(context.memory->search(*args.query.value, {}, kQueryMemoryLimit)));
  return text_content_json(protocol::write_memory_hits(hits));
}

}  // namespace dadid::daemon::mcp::tools
