#include "daemon/mcp/tools/whisper_tools.hpp"

#include "daemon/whisper/observe.hpp"

#include <fmt/format.h>

#include "dadid_protocol/reactive_memory_answer.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/pipeline/transaction.hpp"
#include "daemon/store/audit.hpp"

namespace dadid::daemon::mcp::tools::whisper_tools {

namespace {

struct SignalClassWords {
  static std::string unknown(std::string_view text) { return fmt::format("unknown signalClass: {}", text); }
};
struct ActionWords {
  static std::string unknown(std::string_view text) {
    return fmt::format("unknown action: {} (expected accept|dismiss|correct)", text);
  }
};

constexpr auto kObserveFields =
    json::record<ObserveArgs>("ObserveArgs", arg<Text>("context", &ObserveArgs::context),
                              arg<Text>("query", &ObserveArgs::query), arg<OptionalText>("userId", &ObserveArgs::user_id));
constexpr auto kFeedbackFields = json::record<FeedbackArgs>(
    "FeedbackArgs", arg<Text>("candidateId", &FeedbackArgs::candidate_id),
    arg<Choice<protocol::SignalClass, SignalClassWords>>("signalClass", &FeedbackArgs::signal_class),
    arg<Choice<whisper::WhisperFeedbackKind, ActionWords>>("action", &FeedbackArgs::action),
    arg<OptionalText>("userId", &FeedbackArgs::user_id));
constexpr auto kExpandFields = json::record<ExpandArgs>("ExpandArgs", arg<Text>("memoryId", &ExpandArgs::memory_id));

}  // namespace

DADID_JSON_READ_RECORD_IMPL(ObserveArgs, checked<kObserveFields>())
DADID_JSON_READ_RECORD_IMPL(FeedbackArgs, checked<kFeedbackFields>())
DADID_JSON_READ_RECORD_IMPL(ExpandArgs, checked<kExpandFields>())

std::string user_of(const Arg<std::string>& user_id) { return user_id.value.value_or("local"); }

Result<std::string> append_feedback_audit(store::Connection& tx, std::string_view candidate_id,
                                          std::string_view now) {
  DADID_ASSIGN_OR_RETURN(const auto head, pipeline::Pipeline::read_last_hash(tx));
  auto record = pipeline::Pipeline::empty_audit(protocol::AuditAction::kFeedbackRecorded, std::string(candidate_id));
  record.id = "aud_" + std::string(candidate_id);
  if (head) record.id += "_" + head->substr(0, 8);
  record.occurred_at = std::string(now);
  DADID_ASSIGN_OR_RETURN(auto stored, store::AuditStore::append_with_id(tx, std::move(record)));
  return stored.id;
}

nlohmann::json expanded_whisper(const protocol::MemoryAtom& atom) {
  // A citation of the atom itself: it has no search score.
  const protocol::Citation citation{atom.id, atom.content, std::nullopt, atom.provenance};
  nlohmann::json out = nlohmann::json::object();
  out["citation"] = protocol::to_value(citation);
  out["content"] = atom.content;
  out["ordered"] = nlohmann::json::array({"situation", "implication", "action"});
  return out;
}

ToolResult shown_whispers(const McpContext& context, const ObserveArgs& args) {
  const whisper::ObserveWhisperRequest request{*args.context.value, *args.query.value, args.user_id.value};
  const whisper::ObserveDeps deps{context.memory, whisper::scorer_or_heuristic(context.scorer), context.pool};
  auto shown = whisper::observe_prior_solutions(deps, request);
  if (!shown) return tool_failed(std::move(shown).error().error);
  DADID_ASSIGN_OR_RETURN(auto drift,
                         as_tool(whisper::drift_whisper(context.pool, request.context, user_of(args.user_id))));
  if (drift) shown->push_back(std::move(*drift));
  return text_content(whisper::shown_answer(*shown));
}

ToolResult whisper_feedback(const McpContext& context, const FeedbackArgs& args) {
  const std::string& candidate_id = *args.candidate_id.value;
  const protocol::SignalClass signal_class = *args.signal_class.value;
  const whisper::WhisperFeedbackKind kind = *args.action.value;
  const std::string user = user_of(args.user_id);
  const std::string now = context.clock();
  // The step and its audit row commit together: a failed audit leaves the
  // threshold where it was, so a retry moves it once, and the chain shows
  // every move.
  DADID_ASSIGN_OR_RETURN(
      const double threshold,
      as_tool(pipeline::in_step_tx(context.pool, "commit audit tx", [&](store::Connection& tx) -> Result<double> {
        DADID_ASSIGN_OR_RETURN(const double next,
                               whisper::ThresholdStore::apply_in_tx(tx, user, signal_class, kind, now));
        DADID_TRY(append_feedback_audit(tx, candidate_id, now));
        return next;
      })));
  nlohmann::json out = nlohmann::json::object();
  out["candidateId"] = candidate_id;
  out["signalClass"] = json::to_wire(signal_class);
  out["threshold"] = threshold;
  return text_content(out);
}

ToolResult expand_whisper(const McpContext& context, const ExpandArgs& args) {
  DADID_ASSIGN_OR_RETURN(const auto atom, as_tool(context.memory->get(*args.memory_id.value)));
  if (!atom) {
    nlohmann::json out = nlohmann::json::object();
    out["content"] = nullptr;
    out["notFound"] = true;
    return text_content(out);
  }
  return text_content(expanded_whisper(*atom));
}

}  // namespace dadid::daemon::mcp::tools::whisper_tools
