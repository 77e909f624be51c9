/*
 * Supplies the JSON-mode attempt of the local provider and the table row that ties it to the
 * shared chat client. Scoring and judging take the same path: build a body without tools, send it
 * through json_attempt, take the first choice's text, find the JSON in it and hand that to the
 * shared decoder. The first attempt's failure is passed along and returned if no usable answer
 * arrives. Once a body has been read, later failures are reported in their own words. The
 * functions keep no state between calls.
 */
#include "daemon/model/local_slm.hpp"

#include <fmt/format.h>

#include "dadid_json/record.hpp"
#include "daemon/model/exchange.hpp"
#include "daemon/model/local_slm_json.hpp"
#include "daemon/model/openai.hpp"

namespace dadid::daemon::model::local_slm {

const std::string_view JUDGE_JSON_INSTRUCTION =
    "Reply with ONE JSON object and nothing else: no prose, no markdown fences. Use exactly the field names the "
    "rubric items are given by, and give each item an object with its verdict and a short quote of the evidence.";

// This request carries no tool schema, so the prompt itself has to spell out the shape of the
// answer.
const std::string_view SCORE_JSON_SYSTEM_PROMPT =
    "You are a strict JSON API. Reply with ONE JSON object and nothing else: no prose, no markdown fences, no "
    "explanation. Shape: {\"scores\":[{\"seq\":<integer>,\"score\":<integer 0-100>,\"reason\":\"<short>\"}]} "
    "Include exactly one entry per numbered turn you are given.";

namespace {

// nlohmann::json turns a braced list into an object when each element is a pair that starts with a
// string, as here.
nlohmann::json message(std::string_view role, std::string_view content) {
  return {{"role", role}, {"content", content}};
}

// The JSON attempt's own request step: when it cannot be sent, answers other
// than 200 or cannot be read, the caller gets the first attempt's failure.
// `cap` bounds the scoring answer; the judge's answer has none of its own
// (the client's hard ceiling still holds, and a longer body is unreadable).
Result<std::string> json_attempt(const ModelHttpClient& client, std::string_view base_url, const nlohmann::json& body,
                                 std::chrono::milliseconds timeout, std::optional<std::size_t> cap,
                                 const DaemonError& first) {
  // The empty header list means that no credential goes out. The "score" label can surface only
  // through a body-cap failure, since other failures are replaced by the first attempt's.
  auto text = exchange_json(client, openai::chat_url(base_url), {}, body, timeout,
                            fmt::format("{} score", LOCAL_PROVIDER_LABEL), cap);
  if (text) return *std::move(text);
  // Only the body cap belongs to this attempt.
  if (text.error().stage == ExchangeFailure::Stage::kBodyCap) return fail(std::move(text.error().error));
  return fail(first);
}

}  // namespace

// The shared system text stays unchanged, and the JSON instruction follows as a second system
// message.
nlohmann::json judge_json_request_body(std::span<const TurnInput> turns) {
  return {
      {"model", LOCAL_MODEL_NAME},
      {"max_tokens", helm_judge::JUDGE_MAX_TOKENS},
      {"temperature", 0},
      {"messages", nlohmann::json::array({
                       message("system", helm_judge::JUDGE_SYSTEM_PROMPT),
                       message("system", JUDGE_JSON_INSTRUCTION),
                       message("user", helm_judge::render_judge_prompt(turns)),
                   })},
  };
}

// Does not narrow the turns itself; score_via_json passes in the scoring window.
nlohmann::json score_json_request_body(std::span<const TurnInput> turns) {
  return {
      {"model", LOCAL_MODEL_NAME},
      {"max_tokens", scoring::SCORE_TURNS_MAX_TOKENS},
      {"temperature", 0},
      {"messages", nlohmann::json::array({
                       message("system", SCORE_JSON_SYSTEM_PROMPT),
                       message("user", scoring::render_turns_prompt(turns)),
                   })},
  };
}

// Keeps two failures apart: a body that is not JSON, and valid JSON without assistant text at the
// expected place. Only the first choice is looked at, even if a later one has text.
Result<std::string> first_choice_content(std::string_view body) {
  auto value = json::read_text<nlohmann::json>(body);
  if (!value) return fail(DaemonError::http(fmt::format("local-slm response decode: {}", value.error().text())));
  const DaemonError none = DaemonError::http("local-slm response had no assistant content");
  // On a value that is not an object, such as [1], find returns the end iterator and does not
  // throw, so the is_object test may come after it.
  const auto choices = value->find("choices");
  if (!value->is_object() || choices == value->end() || !choices->is_array() || choices->empty()) return fail(none);
  const nlohmann::json& choice = choices->front();
  if (!choice.is_object()) return fail(none);
  const auto msg = choice.find("message");
  if (msg == choice.end() || !msg->is_object()) return fail(none);
  const auto content = msg->find("content");
  // Chat servers commonly send null content beside a tool call; such an answer ends here as one
  // without content.
  if (content == msg->end() || !content->is_string()) return fail(none);
  return content->get<std::string>();
}

namespace {

// The first judging attempt words its failures as "{label} helm judge ...".
Result<protocol::ItemVerdicts> judge_by_tool(const ModelHttpClient& client, openai::ChatRequest request,
                                             std::chrono::milliseconds timeout, std::string_view model,
                                             std::string_view label, std::span<const TurnInput> turns) {
  // Fits the judge function to the row's signature. Of the request only the URL and headers are
  // used, and they can be moved because it was passed by value.
  return helm_judge::run_chat_helm_judge(client, std::move(request.url), std::move(request.headers), timeout, model,
                                         label, turns);
}

Result<std::vector<store::TurnScore>> score_via_json(const ModelHttpClient& client, std::string_view base_url,
                                                     const scoring::ProviderTimeouts& timeouts,
                                                     std::span<const TurnInput> turns, DaemonError first) {
  // Narrowed before the body is built, so the prompt is rendered from the window and not from all
  // the turns given.
  const auto window = scoring::scoring_request_window(turns);
  DADID_ASSIGN_OR_RETURN(const std::string body, json_attempt(client, base_url, score_json_request_body(window),
                                                              timeouts.score, kResponseBodyCap, first));
  // From here on the first attempt's failure is no longer used: a 200 answer without assistant
  // text is reported as just that.
  DADID_ASSIGN_OR_RETURN(const std::string content, first_choice_content(body));
  DADID_ASSIGN_OR_RETURN(const auto input, local_slm_json::scores_from_content(LOCAL_PROVIDER_LABEL, content));
  return scoring::scores_from_tool_input(input);
}

Result<protocol::ItemVerdicts> judge_via_json(const ModelHttpClient& client, std::string_view base_url,
                                              const scoring::ProviderTimeouts& timeouts,
                                              std::span<const TurnInput> turns, DaemonError first) {
  // Judging sends the turns unwindowed and has a timeout of its own for this attempt.
  DADID_ASSIGN_OR_RETURN(const std::string body, json_attempt(client, base_url, judge_json_request_body(turns),
                                                              timeouts.judge_json, std::nullopt, first));
  DADID_ASSIGN_OR_RETURN(const std::string content, first_choice_content(body));
  const auto object = local_slm_json::extract_json_object(content);
  if (!object) {
    return fail(DaemonError::http("local-slm helm judge returned no JSON object in content (and no tool call)"));
  }
  // Finding an object in the text and parsing it are separate steps with separate messages, so
  // text that looks like an object but is malformed is reported as invalid content, not as
  // missing.
  auto value = json::read_text<nlohmann::json>(*object);
  if (!value) {
    return fail(DaemonError::http(fmt::format("local-slm helm judge content invalid: {}", value.error().text())));
  }
  // An answer with five readable items still succeeds, with the other seven as NA.
  return helm_judge::decode_verdicts(*value);
}

}  // namespace

// The entries are positional and must follow the field order of ChatProvider. The header function
// ignores its argument and returns an empty list, which is how a key given to this provider stays
// out of its headers.
const openai::ChatProvider kLocalSlm{
    LOCAL_PROVIDER_LABEL,
    LOCAL_MODEL_NAME,
    [] { return kLocalDefaultBaseUrl; },
    [](std::string_view) { return std::vector<net::Header>{}; },
    judge_by_tool,
    score_via_json,
    judge_via_json,
};

}  // namespace dadid::daemon::model::local_slm
