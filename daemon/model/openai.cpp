/*
 * Scores and judges sessions over the chat-completions protocol. Each exchange posts a body that
 * forces one tool call, takes that call's arguments text out of the answer and parses it into
 * scores or verdicts. ChatScorer holds no per-call state: a ChatProvider row gives it the model,
 * the headers, the judging function and, where set, a second attempt that receives the first one's
 * failure. Errors made here lead with the provider's label.
 */
#include "daemon/model/openai.hpp"

#include <fmt/format.h>

#include "dadid_json/record.hpp"
#include "daemon/model/exchange.hpp"
#include "daemon/model/model_api.hpp"

namespace dadid::daemon::model::openai {

namespace {

// Shared by scoring and judging, which differ only in the values they pass. The same tool name
// goes into the single tool definition and into tool_choice; the two must agree for the call to be
// forced.
nlohmann::json chat_body(std::string_view model, std::int64_t max_tokens, std::string_view system,
                         std::string user, std::string_view tool, std::string_view description,
                         nlohmann::json schema) {
  // nlohmann reads a brace list of string-led pairs as an object, so the arrays are spelled out
  // with json::array; plain braces around the single tool might not stay a one-element array.
  return {
      {"model", model},
      {"max_tokens", max_tokens},
      {"messages",
       nlohmann::json::array({
           {{"role", "system"}, {"content", system}},
           {{"role", "user"}, {"content", std::move(user)}},
       })},
      {"tools", nlohmann::json::array({{
                    {"type", "function"},
                    {"function", {{"name", tool}, {"description", description}, {"parameters", std::move(schema)}}},
                }})},
      {"tool_choice", {{"type", "function"}, {"function", {{"name", tool}}}}},
  };
}

}  // namespace

// The path starts with a slash, so a base URL that ends in one would give "//v1/chat/completions".
std::string chat_url(std::string_view base_url) { return std::string(base_url) + std::string(kChatCompletionsPath); }

net::Header bearer(std::string_view api_key) { return {"Authorization", "Bearer " + std::string(api_key), true}; }

// Renders every turn it is given. The limit on turns is applied by run_chat_scoring, so a caller
// that uses this directly must cut the window first.
nlohmann::json chat_scoring_request_body(std::string_view model, std::span<const TurnInput> turns) {
  return chat_body(model, scoring::SCORE_TURNS_MAX_TOKENS, scoring::SCORE_TURNS_SYSTEM_PROMPT,
                   scoring::render_turns_prompt(turns), scoring::SCORE_TURNS_TOOL_NAME,
                   scoring::SCORE_TURNS_TOOL_DESCRIPTION, scoring::score_tool_input_schema());
}

nlohmann::json chat_judge_request_body(std::string_view model, std::span<const TurnInput> turns) {
  return chat_body(model, helm_judge::JUDGE_MAX_TOKENS, helm_judge::JUDGE_SYSTEM_PROMPT,
                   helm_judge::render_judge_prompt(turns), helm_judge::JUDGE_TOOL_NAME,
                   helm_judge::JUDGE_TOOL_DESCRIPTION, helm_judge::judge_tool_input_schema());
}

// Forcing the tool in the request is not taken as proof that it was called: the answer is decoded,
// searched for the call by name, and otherwise turned into an error that says why the model
// stopped.
Result<std::string> forced_tool_arguments(std::string_view label, std::string_view body, std::string_view tool_name) {
  auto response = helm_judge::read_chat_response(body);
  if (!response) return fail(DaemonError::http(fmt::format("{} response decode: {}", label, response.error().text())));
  // The pointer leads into the local response, so the text is returned as a copy.
  if (const std::string* arguments = helm_judge::find_tool_arguments(*response, tool_name)) return *arguments;
  const std::string reason = helm_judge::finish_reason_of(*response);
  // "length" means the token limit ended the answer, which can cut off the tool call, so the
  // message adds that cause. With "stop" the brackets hold just "finish_reason: stop".
  const std::string_view note =
      reason == "length" ? " \u2014 output was truncated; the max-token budget is too small for this session" : "";
  return fail(DaemonError::http(
      fmt::format("{} response had no forced '{}' tool call (finish_reason: {}{})", label, tool_name, reason, note)));
}

Result<std::vector<store::TurnScore>> decode_chat_turn_scores(std::string_view label, std::string_view body) {
  DADID_ASSIGN_OR_RETURN(const std::string arguments,
                         forced_tool_arguments(label, body, scoring::SCORE_TURNS_TOOL_NAME));
  // The arguments are JSON held as a string inside the JSON answer, so they need a second parse
  // after the body's own.
  auto input = scoring::read_score_tool_input(std::string_view(arguments));
  if (!input) return fail(DaemonError::http(fmt::format("{} score tool arguments: {}", label, input.error().text())));
  return scoring::scores_from_tool_input(*input);
}

Result<std::vector<store::TurnScore>> run_chat_scoring(const ModelHttpClient& client, ChatRequest request,
                                                       std::chrono::milliseconds timeout, std::string_view model,
                                                       std::string_view label, std::span<const TurnInput> turns) {
  // The request is used up here: its URL and headers are moved out, so each attempt needs a new
  // one. Only the scoring window of the turns is rendered, while run_chat_judge sends them all.
  DADID_ASSIGN_OR_RETURN(const std::string body,
                         post_json_exchange(client, std::move(request.url), std::move(request.headers),
                                            chat_scoring_request_body(model, scoring::scoring_request_window(turns)),
                                            timeout, fmt::format("{} score", label)));
  return decode_chat_turn_scores(label, body);
}

Result<protocol::ItemVerdicts> run_chat_judge(const ModelHttpClient& client, ChatRequest request,
                                              std::chrono::milliseconds timeout, std::string_view model,
                                              std::string_view label, std::span<const TurnInput> turns) {
  DADID_ASSIGN_OR_RETURN(
      const std::string body,
      post_json_exchange(client, std::move(request.url), std::move(request.headers),
                         chat_judge_request_body(model, turns), timeout, fmt::format("{} helm judge", label)));
  DADID_ASSIGN_OR_RETURN(const std::string arguments, forced_tool_arguments(label, body, helm_judge::JUDGE_TOOL_NAME));
  // Parsing has two stages: text that is not JSON fails here with the label, while decode_verdicts
  // checks the content and its failure is passed on with no label added.
  auto input = json::read_text<nlohmann::json>(arguments);
  if (!input) {
    return fail(DaemonError::http(fmt::format("{} helm judge tool arguments: {}", label, input.error().text())));
  }
  return helm_judge::decode_verdicts(*input);
}

// The values are positional and must follow the field order of ChatProvider. The two nulls are
// score_again and judge_again, so a first failure is final. The lambdas capture nothing, which
// lets them convert to function pointers, and the endpoint is looked up when called, not during
// static initialisation. ChatScorer keeps the address of its row, so a row must outlive the
// scorers made from it.
const ChatProvider kOpenAi{
    "openai",
    kOpenAiModel,
    [] { return std::string_view(default_endpoints().openai); },
    [](std::string_view api_key) { return std::vector<net::Header>{bearer(api_key)}; },
    run_chat_judge,
    nullptr,
    nullptr,
};

const ChatProvider kOpenRouter{
    "openrouter",
    kOpenRouterModel,
    [] { return std::string_view(default_endpoints().openrouter); },
    [](std::string_view api_key) {
      // The key goes only into the bearer header; the other two are fixed texts that name the
      // calling application to OpenRouter.
      return std::vector<net::Header>{bearer(api_key),
                                      {"HTTP-Referer", std::string(kOpenRouterReferer)},
                                      {"X-Title", std::string(kOpenRouterTitle)}};
    },
    run_chat_judge,
    nullptr,
    nullptr,
};

Result<std::vector<store::TurnScore>> ChatScorer::score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                              std::string_view api_key,
                                                              std::span<const TurnInput> turns) const {
  auto scored = run_chat_scoring(client, {chat_url(base_url), provider_->headers(api_key)}, timeouts_.score,
                                 provider_->model, provider_->id, turns);
  // Returns a success, or a failure that has no second attempt.
  if (scored || provider_->score_again == nullptr) return scored;
  // The second attempt gets the base URL but neither the key nor the first request, so it has to
  // prepare its own. The error can be moved out because scored is not used again.
  return provider_->score_again(client, base_url, timeouts_, turns, std::move(scored).error());
}

Result<protocol::ItemVerdicts> ChatScorer::judge_session(const ModelHttpClient& client, std::string_view base_url,
                                                         std::string_view api_key,
                                                         std::span<const TurnInput> turns) const {
  // Judging goes through the row's function, so a provider can word its failures differently;
  // scoring calls run_chat_scoring for every row.
  auto judged = provider_->judge(client, {chat_url(base_url), provider_->headers(api_key)}, timeouts_.judge,
                                 provider_->model, provider_->id, turns);
  if (judged || provider_->judge_again == nullptr) return judged;
  return provider_->judge_again(client, base_url, timeouts_, turns, std::move(judged).error());
}

}  // namespace dadid::daemon::model::openai
