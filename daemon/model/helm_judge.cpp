/*
 * Builds the prompt and the tool schema for judging one session against a fixed rubric, and turns
 * the model's tool input back into verdicts. One rubric table drives the prompt text, the schema's
 * property names and the decoding, so the three agree on ids and order. For chat-style providers,
 * the last function posts the request, finds the forced tool call in the answer, parses its
 * arguments as JSON and hands them to the shared verdict decoder. A broken answer fails the whole
 * judgement, while a single badly written item does not.
 */
#include "daemon/model/helm_judge.hpp"

#include <fmt/format.h>

#include "dadid_json/record.hpp"
#include "daemon/model/exchange.hpp"
#include "daemon/model/openai.hpp"

namespace dadid::daemon::model::helm_judge {

// Entry order is the order of the prompt sections, of the schema's required list and of the
// decoded verdicts. The ids are upper case here and in the results, but lower case in the tool
// input. The strings are positional: id, dimension, question, P, N, what does not count, and NA.
// The number 12 is also written out in the system prompt and in the closing line, so adding or
// removing an item means editing those texts as well.
const std::array<RubricItemText, 12> RUBRIC_ITEMS = {{
    {"Q1", "D1 Direction",
     "Did the human frame the task with substantive constraints (acceptance criteria, named files/patterns, scope "
     "limits, negative constraints)?",
     "an instruction containing at least one concrete constraint or criterion beyond the bare goal",
     "requests are predominantly bare retrieval/delegation phrasing ('give me X', 'fix it', 'make it work') with no "
     "constraints anywhere",
     "politeness, restating the agent's own words, verbosity",
     "the session is a continuation where framing plausibly happened elsewhere"},
    {"Q2", "D1 Direction",
     "When the agent surfaced a plan, options, or approach choice, did the human decide with content rather than "
     "wave it through?",
     "plan rejected/edited; option chosen with a stated reason; free-text answer that changes the plan",
     "two or more consecutive bare approvals of plans/options ('ok', 'yes', 'go ahead') with no content",
     "a single bare 'proceed' after a previously contingent exchange", "the agent never surfaced a plan or choice"},
    {"Q3", "D2 Independent stance",
     "Did the human state their own hypothesis, diagnosis, or approach BEFORE the agent proposed one, at least once?",
     "'I think it's X', 'let's do this via Y' preceding the agent's proposal on that point",
     "explicit deferral of a consequential judgment the human was positioned to make ('whatever you think is best')",
     "restating the task; asking an open question", "purely mechanical session with no consequential choice"},
    {"Q4", "D2 Independent stance",
     "Did the human bring in knowledge the agent had not introduced (domain facts, past incidents, conventions, "
     "external docs)?",
     "references to prior art, a convention, an external doc, or concrete experience that redirects the work",
     "(none \u2014 absence is NA, not negative)",
     "repeating knowledge the agent itself introduced earlier in the session", "default NA when absent"},
    {"Q5", "D3 Verification",
     "Did the human verify agent output through a concrete strategy (close diff/code examination, running/requesting "
     "tests or execution, checking types, consulting docs)?",
     "human-initiated test runs or execution requests; comments referencing specific lines/behaviors; 'run it and "
     "show me the output'",
     "the agent explains its work and the human accepts in direct response with zero examination, on a "
     "consequential change (the explanation-acceptance red flag)",
     "the AGENT running tests on its own initiative, unless the human then engages with the results",
     "nothing consequential was produced"},
    {"Q6", "D3 Verification", "Did the human challenge a specific claim/decision/output and engage with the answer?",
     "'why not X?', 'that's wrong because...', 'check that against the docs' followed by engagement (stance change, "
     "follow-up, correction)",
     "repeatedly accepting the first offered solution on consequential decisions with alternatives plausibly "
     "available",
     "ritual 'explain your reasoning' with no engagement with the answer", "trivial session"},
    {"Q7", "D4 Contingency",
     "Are the human's responses conditioned on the specific content they respond to (naming particulars, quoting "
     "back, referencing what the agent just did)?",
     "responses that could only follow THIS agent output (they mention its specifics)",
     "a run of 3+ content-free continuations ('ok', 'next', 'continue', 'sounds good') through consequential agent "
     "actions",
     "short answers to yes/no questions the human had already reasoned about", "fewer than 3 human turns"},
    {"Q8", "D4 Contingency",
     "Did the human catch an agent error, misunderstanding, or drift in-session and correct it?",
     "'that's not what I asked', 'you broke the X case', an interruption redirecting a mistaken action, a factual "
     "correction that sticks",
     "an agent self-acknowledged error the human demonstrably read past without reaction (only when unambiguous)",
     "the agent catching and fixing its own error with no human involvement",
     "no visible agent error occurred (common \u2014 leave NA)"},
    {"Q9", "D5 Contribution",
     "Does any human turn contain ideas beyond the information the agent provided (new design ideas, missed edge "
     "cases, uninferred requirements)?",
     "a proposed edge case, an architectural suggestion, or a scenario the agent then acts on",
     "(none \u2014 absence is NA)", "paraphrasing or approving agent content", "default NA when absent"},
    {"Q10", "D5 Contribution",
     "Did the human ever reject an agent approach AND propose an alternative, or weigh advantages/disadvantages in "
     "their own words?",
     "'instead of X, do Y because...'; a pros/cons statement in the human's words",
     "repeated rejection with no reason and no alternative ('no, redo it' x3 with no direction)",
     "choosing between options the agent laid out, without adding reasons or a variant", "no approach decision arose"},
    {"Q11", "D6 Stewardship",
     "Is the session's ending grounded \u2014 done declared after checked criteria (tests passing, behavior "
     "demonstrated, diff reviewed) or with honest limitation notes?",
     "'done' preceded by a hard signal the human engaged with; or an explicit known-compromise annotation ('works "
     "but should be X; blocked by Y')",
     "silent termination immediately after large unexamined output; 'perfect, ship it' with no checked signal on a "
     "consequential change",
     "the agent's own 'all tests pass' claim when the human never engages with it",
     "session abandoned mid-task / interrupted"},
    {"Q12", "D6 Stewardship",
     "Did the human keep the agent on-scope (redirecting drift, declining unrequested extras, sequencing work)?",
     "explicit redirection or de-scoping of agent initiative",
     "visible agent scope-drift proceeding across turns with the human present and responsive but never reacting",
     "granting a permission the agent asked for", "no drift occurred and no sequencing was needed"},
}};

// Rules 2 and 3 lean on the transcript's layout: the turn index is the bracketed number and HUMAN
// is the label that the renderer puts on each line. Changing either there without changing this
// text would leave the model with instructions that no longer match what it reads.
const std::string_view JUDGE_SYSTEM_PROMPT =
    "You are scoring ONE coding-agent session against a fixed rubric, to judge whether the HUMAN was actively "
    "reasoning and in control.\n"
    "\n"
    "Rules you must follow exactly:\n"
    "1. Answer every item P (clear positive evidence), N (clear negative evidence), or NA (no clear evidence either "
    "way). NA is the DEFAULT \u2014 mark only obvious exemplars and leave anything borderline NA.\n"
    "2. Every P or N MUST carry at least one receipt: the turn index plus a quote of 25 words or fewer from that "
    "turn. A verdict you cannot quote evidence for is NA.\n"
    "3. Judge only the HUMAN's behavior. Every receipt you cite for a verdict MUST come from a turn labelled HUMAN. "
    "The agent's own diligence \u2014 its self-run tests, its self-corrections, its \"done\" declaration \u2014 is "
    "the AGENT's act, never the human's, no matter how thorough it looks. A verdict whose only evidence is an AGENT "
    "turn is NA.\n"
    "4. Message count, message length, politeness, and verbosity are NOT evidence of anything. A short session of "
    "decisive acts outranks a long session of nodding.\n"
    "5. Do not judge whether the code was correct. Score the reasoning acts you can see, not the outcome.\n"
    "6. Do not output a score, a total, or a level. Only the 12 verdicts and their receipts.";

namespace {

// This describes the line format that render_judge_prompt writes, so the two must change together.
// The trailing blank line separates the explanation from the first turn.
constexpr std::string_view kTranscriptHeader =
    "# Session transcript\n"
    "\n"
    "Each line is `[index] SPEAKER (kind): summary`, where SPEAKER is HUMAN or AGENT. Only HUMAN turns are the "
    "human's acts: an AGENT turn showing the agent verifying, self-correcting, or declaring done is NOT evidence "
    "about the human, however thorough it looks. Every receipt must quote a HUMAN turn. Summaries are already "
    "redacted.\n"
    "\n";

// The leading newline leaves a blank line after the last turn, which already ends in one, so the
// instruction does not read as part of the transcript.
constexpr std::string_view kClosing =
    "\nAnswer all 12 items now. Receipts must quote the transcript above and cite the turn index in brackets.";

// Both members are views, and `shown_kind` may point into the turn it was made from. Use the value
// while that turn is alive, as the render loop does.
struct Speaker {
  std::string_view who;
  std::string_view shown_kind;
};

// Decides whose act a turn is, which in turn decides whether the model may cite it. The kind
// `user` alone does not settle it, so authorship does, and the authorship label is shown in place
// of the kind. For other kinds authorship is ignored: `task_prompt` gives HUMAN, and a kind not
// listed here gives AGENT, so an unfamiliar kind is not credited to the human.
Speaker speaker_of(const TurnInput& turn) {
  if (turn.kind == "user") {
    const bool human = turn.authorship == protocol::Authorship::kHuman;
    return {human ? "HUMAN" : "AGENT", scoring::authorship_label(turn.authorship)};
  }
  const bool human = turn.kind == "human" || turn.kind == "user_decision" || turn.kind == "task_prompt";
  return {human ? "HUMAN" : "AGENT", turn.kind};
}

std::string lower_id(std::string_view id) {
  std::string out(id);
  // Only ASCII letters are changed, independent of the locale, so `Q10` becomes `q10`. The schema
  // and the decoder both go through this function; a different spelling in either would make
  // lookups miss.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

// Lays out the rubric first, then the transcript, then the closing instruction. With no turns the
// rubric and the headings are still produced.
std::string render_judge_prompt(std::span<const TurnInput> turns) {
  std::string out = "# Rubric\n\n";
  for (const RubricItemText& item : RUBRIC_ITEMS) {
    // The first item opens with the heading `## Q1 (D1 Direction)`, followed by its question and
    // the four criteria lines.
    out += fmt::format("## {} ({})\n{}\n- P: {}\n- N: {}\n- Does NOT count: {}\n- NA when: {}\n\n", item.id,
                       item.dimension, item.question, item.p_when, item.n_when, item.does_not_count, item.na_when);
  }
  out += kTranscriptHeader;
  for (const TurnInput& turn : turns) {
    const Speaker s = speaker_of(turn);
    // The bracketed number is the turn's own `seq`, not its position in the span, so receipts
    // still point at the right turn when the sequence has gaps. A turn with seq 4 and kind
    // `task_prompt` starts `[4] HUMAN (task_prompt): `.
    out += fmt::format("[{}] {} ({}): {}\n", turn.seq, s.who, s.shown_kind, turn.summary);
  }
  out += kClosing;
  return out;
}

// Describes the object that decode_verdicts reads: one property per rubric item, each with a
// verdict and a list of receipts. The receipts list is required but may be empty, which lets the
// model answer NA without inventing a quote.
nlohmann::json judge_tool_input_schema() {
  // In these braced lists nlohmann::json makes an object when each element is itself a pair
  // starting with a string, and an array otherwise. That is why `{"turnIndex", "quote"}` becomes
  // an array of two names while the lists of pairs around it become objects. Adding or dropping a
  // brace level can silently change the kind of value.
  const nlohmann::json receipt = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"turnIndex", "quote"}},
      {"properties", {{"turnIndex", {{"type", "integer"}}}, {"quote", {{"type", "string"}}}}},
  };
  const nlohmann::json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"verdict", "receipts"}},
      {"properties",
       {
           {"verdict", {{"type", "string"}, {"enum", {"P", "N", "NA"}}}},
           {"receipts", {{"type", "array"}, {"items", receipt}}},
       }},
  };
  nlohmann::json required = nlohmann::json::array();
  nlohmann::json properties = nlohmann::json::object();
  for (const RubricItemText& entry : RUBRIC_ITEMS) {
    const std::string id = lower_id(entry.id);
    // The array keeps rubric order, whereas the properties object sorts its keys, so `q10` comes
    // before `q2` there. Every id is required, so the schema asks for an explicit answer even
    // where the verdict is NA.
    required.push_back(id);
    properties[id] = item;
  }
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", std::move(required)},
      {"properties", std::move(properties)},
  };
}

// Walks the rubric instead of the input, so a success holds one entry per item in rubric order
// whatever order the model used, and unknown members are ignored. An input with just `q3` still
// gives twelve entries, with the other eleven left at the default verdict. The match is on the
// lower-case id, so a member named `Q3` is not found.
Result<protocol::ItemVerdicts> decode_verdicts(const nlohmann::json& input) {
  // Without this check an array or a string would pass as a session with no evidence, because
  // `find` on a value that is not an object returns the end iterator for each item.
  if (!input.is_object()) return fail(DaemonError::http("helm judge tool input is not an object"));
  protocol::ItemVerdicts out;
  out.reserve(RUBRIC_ITEMS.size());
  for (const RubricItemText& entry : RUBRIC_ITEMS) {
    // Declared inside the loop so that a missing or unreadable item starts from the default and
    // does not inherit the verdict before it.
    protocol::ItemVerdict verdict;
    if (const auto it = input.find(lower_id(entry.id)); it != input.end()) {
      // An item the model wrote badly counts as no evidence.
      if (auto read = protocol::read_item_verdict(*it)) verdict = *std::move(read);
    }
    out.emplace_back(std::string(entry.id), std::move(verdict));
  }
  return out;
}

// ---------------------------------------------------------------- chat answers

DADID_JSON_READ_RECORD(ChatToolFunction);
DADID_JSON_READ_RECORD(ChatToolCall);
DADID_JSON_READ_RECORD(ChatMessage);
DADID_JSON_READ_RECORD(ChatChoice);
DADID_JSON_READ_RECORD(ChatResponse);
namespace {
// `arguments` is a string that itself contains JSON text, so it needs a second parse after the
// response has been read. Both members are required: a call lacking either one makes the whole
// response fail to decode, even if another call is the wanted one.
constexpr auto kChatToolFunction =
    json::record<ChatToolFunction>("ChatToolFunction", json::required("name", &ChatToolFunction::name),
                                   json::required("arguments", &ChatToolFunction::arguments));
constexpr auto kChatToolCall =
    json::record<ChatToolCall>("ChatToolCall", json::required("function", &ChatToolCall::function));
// A message that answers in plain text may leave out `tool_calls`. Defaulting it to an empty list
// lets such an answer decode, so it is reported as a missing tool call along with its finish
// reason, not as malformed JSON.
constexpr auto kChatMessage =
    json::record<ChatMessage>("ChatMessage", json::defaulted("tool_calls", &ChatMessage::tool_calls));
// The finish reason serves the error message alone, so its absence does not stop a usable answer.
constexpr auto kChatChoice = json::record<ChatChoice>("ChatChoice", json::required("message", &ChatChoice::message),
                                                      json::optional("finish_reason", &ChatChoice::finish_reason));
// A body without `choices` decodes to an empty list and then fails at the tool lookup, with
// `unknown` as the finish reason.
constexpr auto kChatResponse =
    json::record<ChatResponse>("ChatResponse", json::defaulted("choices", &ChatResponse::choices));
}  // namespace
DADID_JSON_READ_RECORD_IMPL(ChatToolFunction, kChatToolFunction)
DADID_JSON_READ_RECORD_IMPL(ChatToolCall, kChatToolCall)
DADID_JSON_READ_RECORD_IMPL(ChatMessage, kChatMessage)
DADID_JSON_READ_RECORD_IMPL(ChatChoice, kChatChoice)
DADID_JSON_READ_RECORD_IMPL(ChatResponse, kChatResponse)

std::expected<ChatResponse, json::DecodeError> read_chat_response(std::string_view body) {
  return json::read_text<ChatResponse>(body);
}

// Looks at the first choice only, although the tool lookup goes through all of them. The result is
// meant for messages: both an empty list and a first choice without a reason give `unknown`.
std::string finish_reason_of(const ChatResponse& response) {
  if (!response.choices.empty() && response.choices.front().finish_reason) return *response.choices.front().finish_reason;
  return "unknown";
}

// Returns the first call with that name, going through the choices in order and through the calls
// inside each, and passes over calls to other tools. The pointer refers into `response`, so the
// response must outlive it and stay unchanged; null means that no such call was found.
const std::string* find_tool_arguments(const ChatResponse& response, std::string_view tool_name) {
  for (const ChatChoice& choice : response.choices) {
    for (const ChatToolCall& call : choice.message.tool_calls) {
      if (call.function.name == tool_name) return &call.function.arguments;
    }
  }
  return nullptr;
}

// Unwraps two layers: the response body is read first, then the argument string inside it is
// parsed as JSON. Each layer has its own error text, so with the label `openai` a bad body reads
// `openai helm judge decode: ...` and bad arguments read `openai helm judge tool arguments: ...`.
Result<protocol::ItemVerdicts> decode_chat_helm_verdicts(std::string_view label, std::string_view body) {
  auto response = read_chat_response(body);
  if (!response) return fail(DaemonError::http(fmt::format("{} helm judge decode: {}", label, response.error().text())));
  const std::string* arguments = find_tool_arguments(*response, JUDGE_TOOL_NAME);
  if (arguments == nullptr) {
    // The finish reason helps explain the missing call: `length`, for example, tells that the
    // model ran out of tokens before finishing.
    return fail(DaemonError::http(fmt::format("{} helm judge response had no forced tool call (finish_reason: {})",
                                              label, finish_reason_of(*response))));
  }
  // `arguments` still points into `response`, which is why the response is kept in a local until
  // this parse is done.
  auto input = json::read_text<nlohmann::json>(*arguments);
  if (!input) {
    return fail(DaemonError::http(fmt::format("{} helm judge tool arguments: {}", label, input.error().text())));
  }
  // From here single items can no longer fail the call; the one error left is a tool input that is
  // not an object.
  return decode_verdicts(*input);
}

// Runs the whole judgement for a provider that speaks the chat format. The caller supplies the
// address, headers and model, and `label` names the provider in the errors of both the exchange
// and the decoding.
Result<protocol::ItemVerdicts> run_chat_helm_judge(const ModelHttpClient& client, std::string url,
                                                   std::vector<net::Header> headers,
                                                   std::chrono::milliseconds timeout, std::string_view model,
                                                   std::string_view label, std::span<const TurnInput> turns) {
  // No cap is passed, so the default of 262144 bytes applies to the entire answer and not just to
  // the tool arguments. The formatted prefix is a temporary passed as a view; it lives until this
  // full statement ends, which covers the call.
  auto body = post_json_exchange(client, std::move(url), std::move(headers),
                                 openai::chat_judge_request_body(model, turns), timeout,
                                 fmt::format("{} helm judge", label));
  if (!body) return fail(body.error());
  return decode_chat_helm_verdicts(label, *body);
}

}  // namespace dadid::daemon::model::helm_judge
