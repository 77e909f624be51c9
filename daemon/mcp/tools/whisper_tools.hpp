#pragma once

// The whisper loop for an agent: "observe_context" returns the whispers
// worth showing now (prior solutions from memory, then a warning when the
// approach drifts towards a rejected rule candidate), "whisper_feedback"
// moves the user's threshold for a signal class and audits it, and
// "expand_whisper" returns the memory behind a whisper.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "dadid_protocol/memory.hpp"
#include "dadid_protocol/whisper.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/context.hpp"
#include "daemon/whisper/threshold.hpp"

namespace dadid::daemon::mcp::tools::whisper_tools {

// "userId", when it is a JSON string, names the user whose thresholds
// apply; otherwise the user is "local".
struct ObserveArgs {
  Arg<std::string> context;
  Arg<std::string> query;
  Arg<std::string> user_id;
};
DADID_JSON_READ_RECORD(ObserveArgs);

// "signalClass" is exactly one of the three tokens, else "unknown
// signalClass: {}"; "action" exactly accept, dismiss or correct, else
// "unknown action: {} (expected accept|dismiss|correct)".
struct FeedbackArgs {
  Arg<std::string> candidate_id;
  Arg<protocol::SignalClass> signal_class;
  Arg<whisper::WhisperFeedbackKind> action;
  Arg<std::string> user_id;
};
DADID_JSON_READ_RECORD(FeedbackArgs);

struct ExpandArgs {
  Arg<std::string> memory_id;
};
DADID_JSON_READ_RECORD(ExpandArgs);

// The user an Arg names, or "local".
std::string user_of(const Arg<std::string>& user_id);

// {"citation": {"content", "memoryId", "provenance" when present},
//  "content", "ordered": ["situation", "implication", "action"]}.
nlohmann::json expanded_whisper(const protocol::MemoryAtom& atom);

// {"shown": [prior-solution entries..., drift entry]}: the route's
// observation (whisper::observe_prior_solutions, either step's error as it
// came), then whisper::drift_whisper.
ToolResult shown_whispers(const McpContext& context, const ObserveArgs& args);
// whisper_feedback::record for the user the arguments name:
// {"candidateId", "signalClass", "threshold"}.
ToolResult whisper_feedback(const McpContext& context, const FeedbackArgs& args);
// The memory behind a whisper, or {"content": null, "notFound": true}.
ToolResult expand_whisper(const McpContext& context, const ExpandArgs& args);

}  // namespace dadid::daemon::mcp::tools::whisper_tools
