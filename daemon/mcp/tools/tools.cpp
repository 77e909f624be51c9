/*
 * Publishes the tools and runs them by name from one constexpr table. A row joins a name, a
 * description, an argument list and a handler that bind has wrapped into a common signature. The
 * catalogue walks the table to build a JSON schema per tool, once, on the first listing. A call
 * walks the same table for the name, decodes the JSON arguments into the handler's record and runs
 * it. The schemas only advertise the arguments: call_tool doesn't check a call against them.
 */
#include "daemon/mcp/tools/tools.hpp"

#include <string>

#include "dadid_json/writer.hpp"
#include "daemon/mcp/tools/arguments.hpp"
#include "daemon/mcp/tools/dogfood_tools.hpp"
#include "daemon/mcp/tools/draft_tools.hpp"
#include "daemon/mcp/tools/query_tools.hpp"
#include "daemon/mcp/tools/reactive_memory_tools.hpp"
#include "daemon/mcp/tools/rule_candidate_tools.hpp"
#include "daemon/mcp/tools/share_tools.hpp"
#include "daemon/mcp/tools/whisper_tools.hpp"

namespace dadid::daemon::mcp::tools {

namespace {

// Finds the argument record from a handler's type. Left undefined in general, so a handler with
// another signature stops the build at bind.
template <class F>
struct ArgsOf;
// For &share_tools::memories_approve_share this gives ApproveShareArgs. The match is exact: a
// handler that takes its record by value or returns another type doesn't fit.
template <class A>
struct ArgsOf<ToolResult (*)(const McpContext&, const A&)> {
  using type = A;
};

// A tool bound to the table: its arguments decoded into its record once,
// before it runs.
template <auto kTool>
ToolResult bind(const McpContext& context, const nlohmann::json& arguments) {
  using Args = typename ArgsOf<decltype(kTool)>::type;
  // Returns the error when decoding fails, so the handler doesn't run. Handlers such as
  // expand_whisper rely on this when they dereference a required value without a test.
  DADID_ASSIGN_OR_RETURN(const Args args, read_arguments<Args>(arguments));
  return kTool(context, args);
}

// A schema's "enum" is the wire table its argument is decoded with.
template <class E>
constexpr auto kWire = json_enum(E{}).wire;

// Each tool's arguments, then the table.
constexpr Argument kDogfoodNextAction[] = {
    {.name = "worktreePath", .type = "string", .description = "Optional matching hint: filter to the scope for this local worktree. Matched internally (hashed); never returned, persisted, or logged. Server enforces a 2048-BYTE cap (maxLength is an approximate character guard).", .max_length = 2048},
};
constexpr Argument kQueryGuidance[] = {
    {.name = "event_id", .type = "string", .description = "Event id to look up guidance for.", .required = true},
};
constexpr Argument kQueryMemory[] = {
    {.name = "query", .type = "string", .description = "Natural-language query to search memory for.", .required = true},
};
// The tool judges limit itself, because the minimum here is only advertised. The cap of 256 isn't
// in the schema: a limit of 1000 is lowered to it, not refused. The 10 in the text repeats
// kDefaultLimit and has to be changed with it.
constexpr Argument kQueryReactiveMemory[] = {
    {.name = "query", .type = "string", .description = "Natural-language query to answer from memory.", .required = true},
    {.name = "limit", .type = "integer", .description = "Optional max citations to return (default 10).", .minimum = 1},
};
// The schema gives feedback as a plain object. Its inner fields are named in the description
// alone, as Argument can't describe nested properties.
constexpr Argument kRecordFeedback[] = {
    {.name = "feedback", .type = "object", .description = "The Feedback record (id, guidanceId, label, createdAt, optional reason).", .required = true},
};
// A string and not a JSON array, because the hash covers the exact bytes. Parsing [1, 2] and
// writing it back as [1,2] drops a space and would change the hash.
constexpr Argument kRuleCandidatesImport[] = {
    {.name = "rawExport", .type = "string", .description = "The exact W2 export text (JSON array of RuleCandidate) — hashed verbatim as source provenance.", .required = true},
};
// The choices point at the wire table, so a new status token reaches the schema without an edit
// here. The tokens spelled out in the table's description are plain text and do need one.
constexpr Argument kRuleCandidatesList[] = {
    {.name = "status", .type = "string", .description = "Optional status filter.", .choices = kWire<protocol::RuleCandidateStatus>},
};
// The names have to equal those in kReviewFields. The schema and the decoder are separate lists
// that the compiler doesn't compare, so a name changed in one alone would advertise an argument
// that isn't read.
constexpr Argument kRuleCandidatesApprove[] = {
    {.name = "id", .type = "string", .description = "Candidate id.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the approving reviewer.", .required = true},
};
// Reject decodes into the same ReviewArgs as approve, so a renamed argument has to change in both
// arrays.
constexpr Argument kRuleCandidatesReject[] = {
    {.name = "id", .type = "string", .description = "Candidate id.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the rejecting reviewer.", .required = true},
};
constexpr Argument kDraftsList[] = {
    {.name = "status", .type = "string", .description = "Optional status filter.", .choices = kWire<protocol::DraftStatus>},
};
constexpr Argument kDraftsAccept[] = {
    {.name = "draft_id", .type = "string", .description = "Draft id.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the accepting reviewer.", .required = true},
};
constexpr Argument kDraftsCorrect[] = {
    {.name = "draft_id", .type = "string", .description = "Draft id.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the reviewer.", .required = true},
};
constexpr Argument kDraftsReject[] = {
    {.name = "draft_id", .type = "string", .description = "Draft id.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the rejecting reviewer.", .required = true},
};
// The call sets a state and doesn't toggle it, so value is required and clearing the suppression
// takes an explicit false.
constexpr Argument kDraftsSetDoNotShare[] = {
    {.name = "draft_id", .type = "string", .description = "Draft id.", .required = true},
    {.name = "value", .type = "boolean", .description = "true to suppress sharing, false to clear the suppression.", .required = true},
};
// The workspace isn't an argument: the handler takes it from the context's sharing state and names
// it in the answer.
constexpr Argument kMemoriesApproveShare[] = {
    {.name = "memory_id", .type = "string", .description = "Memory atom id to approve for sharing.", .required = true},
    {.name = "reviewer", .type = "string", .description = "Identity of the approving reviewer.", .required = true},
};
// The schema marks userId as optional but can't express its default; the fallback to "local" is
// made in code.
constexpr Argument kObserveContext[] = {
    {.name = "context", .type = "string", .description = "Short summary of what the agent is currently doing (scored against memory).", .required = true},
    {.name = "query", .type = "string", .description = "Free-text query used to retrieve relevant memory.", .required = true},
    {.name = "userId", .type = "string", .description = "Optional user id whose personalized thresholds apply (default: local)."},
};
// An omitted userId moves the threshold of "local", so feedback without a user still has an
// effect.
constexpr Argument kWhisperFeedback[] = {
    {.name = "candidateId", .type = "string", .description = "Id of the whisper candidate the feedback is about.", .required = true},
    {.name = "signalClass", .type = "string", .description = "Signal class whose threshold to move.", .required = true, .choices = kWire<protocol::SignalClass>},
    {.name = "action", .type = "string", .description = "The feedback action.", .required = true, .choices = kWire<whisper::WhisperFeedbackKind>},
    {.name = "userId", .type = "string", .description = "User whose per-signal threshold to move. Defaults to the local user when omitted (matches observe_context)."},
};
// Spelled memoryId here but memory_id in memories.approve_share. The names are what clients send,
// so making them alike would break callers.
constexpr Argument kExpandWhisper[] = {
    {.name = "memoryId", .type = "string", .description = "Id of the memory atom to expand.", .required = true},
};

// Row order is the order of the catalogue. Names have to be unique, as call_tool stops at the
// first match and a second row of the same name would be listed but not reached. Each row pairs an
// argument array with a handler by hand; a wrong pair still compiles, because bind gives the
// handlers one signature.
constexpr Tool kTools[] = {
    {"dogfood.next_action",
     "Read-only: the current personal dogfood next action per local worktree scope, derived from recent captured Claude/Codex sessions. Returns a list of { label, scopeKind, confidence, nextAction, nextActionLabel, reason, sessionRefs, eventRefs } where nextAction is the machine wire token and nextActionLabel is the human-readable display string. Includes an explicit emptyReason (no_sessions / no_matching_scope). Local-only; never returns a raw worktree path or scope-id fingerprint. Optional matching hint: worktreePath (a hint only — matched internally, never returned).",
     kDogfoodNextAction, &bind<&dogfood_tools::dogfood_next_action>},
    {"query_guidance",
     "Return all guidance issued for a given event id.",
     kQueryGuidance, &bind<&query_guidance>},
    {"query_memory",
     "Return memory hits relevant to a free-text query.",
     kQueryMemory, &bind<&query_memory>},
    {"query_reactive_memory",
     "Answer a free-text query from memory with a grounded, cited result. Searches the free-text query only; context-aware filtering and ranking (repo / branch / task / changed-path / session) is a documented future enhancement and is not applied today. Returns citations drawn from the store (never a fabricated answer) or an explicit empty result (emptyQuery / noMatchingMemory). Retrieval failures surface as loud tool errors, not empty answers. Scope is derived by the daemon (personal/local); any scope argument is ignored.",
     kQueryReactiveMemory, &bind<&reactive_memory_tools::query_reactive_memory>},
    {"record_feedback",
     "Record a Feedback against an issued Guidance. Writes an audit row.",
     kRecordFeedback, &bind<&record_feedback>},
    {"rule_candidates.import",
     "Import a W2 export by passing its exact producer bytes. The string is hashed verbatim as source provenance before parsing, so source_hash pins the producer's exact bytes — not a re-serialization. Each candidate is validated and stored as Proposed; the inbound status is ignored.",
     kRuleCandidatesImport, &bind<&rule_candidate_tools::import_candidates>},
    {"rule_candidates.list",
     "List rule candidates, optionally filtered by status (proposed|approved|rejected).",
     kRuleCandidatesList, &bind<&rule_candidate_tools::list_candidates>},
    {"rule_candidates.approve",
     "Approve a proposed candidate: graduate its rule and write a hash-chained RulePromoted audit row. The daemon clock supplies the approval time.",
     kRuleCandidatesApprove, &bind<&rule_candidate_tools::approve_candidate>},
    {"rule_candidates.reject",
     "Reject a proposed candidate and write a hash-chained RuleRejected audit row. The daemon clock supplies the decision time.",
     kRuleCandidatesReject, &bind<&rule_candidate_tools::reject_candidate>},
    {"drafts.list",
     "List session-memory drafts, optionally filtered by status (unreviewed|accepted|corrected|rejected).",
     kDraftsList, &bind<&draft_tools::drafts_list>},
    {"drafts.accept",
     "Accept an unreviewed draft into a durable memory atom. Gated by a secret re-scan: if any draft field carries a detected secret the accept is BLOCKED and returns a tool error naming the offending fields (never the secret); the draft stays unreviewed. The daemon clock supplies the review time.",
     kDraftsAccept, &bind<&draft_tools::drafts_accept>},
    {"drafts.correct",
     "Mark an unreviewed draft as needing correction and write a hash-chained DraftCorrected audit row. The daemon clock supplies the decision time.",
     kDraftsCorrect, &bind<&draft_tools::drafts_correct>},
    {"drafts.reject",
     "Reject an unreviewed draft and write a hash-chained DraftRejected audit row. The daemon clock supplies the decision time.",
     kDraftsReject, &bind<&draft_tools::drafts_reject>},
    {"drafts.set_do_not_share",
     "Set the per-draft \"do not share\" control (decision D28). When value is true, the cross-boundary sharing gate hard-blocks any memory distilled from this draft from crossing the local→hosted boundary. Local control, not a governance transition: not gated on review status and writes no audit row. The daemon clock supplies the touch time.",
     kDraftsSetDoNotShare, &bind<&draft_tools::drafts_set_do_not_share>},
    {"memories.approve_share",
     "Approve a memory's first cross-boundary upload to the connected workspace (decision D28: review-on by default; a reviewer approves the first cross). Records a durable, hash-chained approval; a subsequent share of this memory then uploads instead of returning needs-review. Approval can NEVER override a hard block: a do-not-share or secret-laden memory stays blocked despite an approval. The daemon clock supplies the approval time; the reviewer is recorded with the mcp-local provenance prefix.",
     kMemoriesApproveShare, &bind<&share_tools::memories_approve_share>},
    {"observe_context",
     "Surface proactive whisper candidates for the current session context (FR-008/009). Searches memory for the query, builds prior-solution candidates, scores each against the context with a deterministic heuristic, and gates each on the user's per-signal threshold. Returns only the SHOWN whispers, each with its replayable gate decision. An empty store returns an empty shown list (no fabrication).",
     kObserveContext, &bind<&whisper_tools::shown_whispers>},
    {"whisper_feedback",
     "Record feedback on a surfaced whisper and move the per-user threshold (FR-010). action=dismiss raises the threshold (more conservative), accept lowers it (more eager), correct holds it (governance, not a negative signal — D23). Writes a hash-chained audit row (candidate id only, no content) and returns the new threshold.",
     kWhisperFeedback, &bind<&whisper_tools::whisper_feedback>},
    {"expand_whisper",
     "Depth-on-demand for a surfaced whisper (FR-008). Fetches the cited memory atom by id and returns its full content plus a citation (memoryId + provenance), ordered situation → implication → action. An unknown id returns an explicit not-found marker ({ content: null, notFound: true }) — never a fabricated atom.",
     kExpandWhisper, &bind<&whisper_tools::expand_whisper>},
};

// Builds the schema object for one tool. nlohmann::json sorts object keys, but required is an
// array and keeps argument order: whisper_feedback has its properties as action, candidateId,
// signalClass, userId, and its required names as candidateId, signalClass, action.
nlohmann::json input_schema(std::span<const Argument> arguments) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const Argument& a : arguments) {
    nlohmann::json property = {{"description", a.description}, {"type", a.type}};
    // Left out when there are no choices, since an empty enum would tell a client that no value is
    // allowed.
    if (!a.choices.empty()) property["enum"] = a.choices;
    // JSON Schema counts maxLength in characters, while the worktree path is capped in bytes: 1500
    // two-byte characters fit 2048 here but take 3000 bytes, so this can't stand in for the
    // server's own cap.
    if (a.max_length) property["maxLength"] = *a.max_length;
    if (a.minimum) property["minimum"] = *a.minimum;
    properties[std::string(a.name)] = std::move(property);
    if (a.required) required.push_back(a.name);
  }
  nlohmann::json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  // Left out when no argument is required, as in drafts.list, where status is optional.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::string catalogue() {
  nlohmann::json descriptors = nlohmann::json::array();
  for (const Tool& tool : kTools) {
    // nlohmann reads a braced list of pairs that start with a string as an object, so this pushes
    // one object per tool.
    descriptors.push_back(
        {{"description", tool.description}, {"inputSchema", input_schema(tool.arguments)}, {"name", tool.name}});
  }
  return json::write_value(descriptors);
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const Tool> tool_table() { return kTools; }

std::string_view list_tools() {
  // Built on the first call and kept. The initialization of a local static is thread-safe, and the
  // returned view points into this string, so a plain local would leave the view dangling.
  static const std::string kCatalogue = catalogue();
  return kCatalogue;
}

// Scans the table for an exact, case-sensitive match. The name is compared before the arguments
// are looked at, so an unknown tool is reported as such even when its arguments are bad too.
ToolResult call_tool(const McpContext& context, std::string_view name, const nlohmann::json& arguments) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return tool.call(context, arguments);
  }
  return std::unexpected(ToolCallError::unknown_tool(std::string(name)));
}

}  // namespace dadid::daemon::mcp::tools
