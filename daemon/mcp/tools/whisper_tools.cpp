/*
 * Serves the whisper loop: finds the whispers to show, records feedback on one, and expands one
 * into the memory behind it. The handlers reach memory, the pool and the clock through the context
 * and keep no state of their own. Feedback and the drift check both resolve the user through
 * user_of, so a call without a userId lands on the same user in both.
 */
#include "daemon/mcp/tools/whisper_tools.hpp"

#include "daemon/whisper/observe.hpp"

#include <fmt/format.h>

#include "dadid_protocol/reactive_memory_answer.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/whisper_feedback/whisper_feedback.hpp"

namespace dadid::daemon::mcp::tools::whisper_tools {

namespace {

struct SignalClassWords {
  static std::string unknown(std::string_view text) { return fmt::format("unknown signalClass: {}", text); }
};
// The three tokens are typed out by hand here, while the schema's enum comes from the wire table,
// so a new action has to be added to this text as well.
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

// The "ordered" list is the same for every atom; the content is returned whole and isn't split by
// it.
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
  // Runs even when no prior solution was found. A failure here fails the whole call, and the
  // whispers already collected are dropped with it.
  DADID_ASSIGN_OR_RETURN(auto drift,
                         as_tool(whisper::drift_whisper(context.pool, request.context, user_of(args.user_id))));
  // Added last, so with two prior solutions the drift warning is the third entry.
  if (drift) shown->push_back(std::move(*drift));
  return text_content(whisper::shown_answer(*shown));
}

ToolResult whisper_feedback(const McpContext& context, const FeedbackArgs& args) {
  ::dadid::daemon::whisper_feedback::Verdict verdict{*args.candidate_id.value, *args.signal_class.value, *args.action.value,
                                    user_of(args.user_id)};
  DADID_ASSIGN_OR_RETURN(const auto moved,
                         as_tool(::dadid::daemon::whisper_feedback::record({context.pool, context.clock}, {}, verdict)));
  return text_content_json(json::write(moved));
}

ToolResult expand_whisper(const McpContext& context, const ExpandArgs& args) {
  // A store failure returns as an error, but an unknown id comes back as an empty result and is
  // answered as a success with notFound.
  DADID_ASSIGN_OR_RETURN(const auto atom, as_tool(context.memory->get(*args.memory_id.value)));
  if (!atom) {
    nlohmann::json out = nlohmann::json::object();
    // Set to null and not left out, so "content" is present in both forms of the answer.
    out["content"] = nullptr;
    out["notFound"] = true;
    return text_content(out);
  }
  return text_content(expanded_whisper(*atom));
}

}  // namespace dadid::daemon::mcp::tools::whisper_tools
