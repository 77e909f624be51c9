/*
 * Answers a free-text query with citations taken from stored memory. Decoding holds back a bad
 * limit instead of failing, so the tool can settle a blank query first. After that a held refusal
 * ends the call, a usable limit is capped, and the search hits are turned into citations and
 * serialized as one personal-scope answer.
 */
#include "daemon/mcp/tools/reactive_memory_tools.hpp"

#include <algorithm>

#include "daemon/base/text.hpp"

namespace dadid::daemon::mcp::tools::reactive_memory_tools {

namespace {

// A whole number written without a fraction (2.0 is a float and refused).
// Never a fault of the record: the tool judges it when it needs it.
struct Limit {
  // False means the reader itself failed. A refused limit still has its value consumed, so the
  // reader stands ready for the next member: "5" as a string is skipped and refused.
  static bool read(json::Reader& r, Arg<std::uint64_t>& out) {
    if (r.peek() != json::Reader::Type::kNumber) {
      out.refusal = "limit must be a positive integer";
      return r.skip_value();
    }
    json::Reader::Number n;
    if (!r.read_number(n)) return false;
    // A limit of 5 is stored as 5 and -3 gets the refusal below. The cast is reached only when n.i
    // >= 0, so it can't wrap.
    if (n.kind == json::Reader::Number::Kind::kUInt || (n.kind == json::Reader::Number::Kind::kInt && n.i >= 0)) {
      const auto count = n.kind == json::Reader::Number::Kind::kUInt ? n.u : static_cast<std::uint64_t>(n.i);
      if (count == 0) {
        out.refusal = "limit must be greater than zero";
      } else {
        out.value = count;
      }
    } else {
      out.refusal = "limit must be a positive integer";
    }
    return true;
  }
  static std::optional<std::string> fault(std::string_view, const Arg<std::uint64_t>&) { return std::nullopt; }
};

constexpr auto kReactiveQueryFields = json::record<ReactiveQueryArgs>(
    "ReactiveQueryArgs", arg<Text>("query", &ReactiveQueryArgs::query), arg<Limit>("limit", &ReactiveQueryArgs::limit));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ReactiveQueryArgs, checked<kReactiveQueryFields>())

protocol::Citation hit_to_citation(protocol::MemoryHit hit) { return protocol::Citation::from_hit(std::move(hit)); }

protocol::ReactiveMemoryAnswer build_answer(std::vector<protocol::MemoryHit> hits) {
  std::vector<protocol::Citation> citations;
  citations.reserve(hits.size());
  for (auto& h : hits) citations.push_back(hit_to_citation(std::move(h)));
  return protocol::ReactiveMemoryAnswer::from_citations(std::move(citations), protocol::MemoryScope::kPersonal);
}

ToolResult query_reactive_memory(const McpContext& context, const ReactiveQueryArgs& args) {
  const std::string& text = *args.query.value;
  // A blank query with a limit of 0 gets the empty-query answer and not the limit error, because
  // this return comes first.
  if (trim_unicode(text).empty()) {
    protocol::ReactiveMemoryAnswer empty;
    empty.scope = protocol::MemoryScope::kPersonal;
    empty.empty_reason = protocol::EmptyReason::kEmptyQuery;
    return text_content_json(empty.serialize());
  }
  if (!args.limit.refusal.empty()) return std::unexpected(ToolCallError::invalid_arguments(args.limit.refusal));
  // No limit gives 10, 40 stays 40 and 1000 becomes 256.
  const std::uint64_t limit = std::min(args.limit.value.value_or(kDefaultLimit), kMaxLimit);
  DADID_ASSIGN_OR_RETURN(auto hits, as_tool(context.memory->search(text, {}, limit)));
  return text_content_json(build_answer(std::move(hits)).serialize());
}

}  // namespace dadid::daemon::mcp::tools::reactive_memory_tools
