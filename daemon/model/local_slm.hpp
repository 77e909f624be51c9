#pragma once

// The local model server client ("local-slm"). Each call makes up to two
// attempts, strictly one after the other: a chat-completions request that
// forces a tool call, then, when that fails for any reason, a plain JSON-mode
// request whose assistant text is searched for one JSON object. No credential
// header is ever sent.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/base/error.hpp"
#include "daemon/model/helm_judge.hpp"
#include "daemon/model/openai.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/store/turn_score.hpp"

namespace dadid::daemon::model::local_slm {

using scoring::TurnInput;

inline constexpr std::string_view LOCAL_MODEL_NAME = "qwen3-0.6b";
inline constexpr std::string_view LOCAL_PROVIDER_LABEL = "local-slm";
inline constexpr std::string_view kLocalDefaultBaseUrl = "http://127.0.0.1:8080";

extern const std::string_view JUDGE_JSON_INSTRUCTION;
extern const std::string_view SCORE_JSON_SYSTEM_PROMPT;

// The JSON-mode bodies (temperature 0, no tools).
nlohmann::json judge_json_request_body(std::span<const TurnInput> turns);
nlohmann::json score_json_request_body(std::span<const TurnInput> turns);

// The first choice's assistant text. Failures: "local-slm response decode:
// {error}", "local-slm response had no assistant content".
Result<std::string> first_choice_content(std::string_view body);

// "local-slm": the chat-completions row with no credential header, whose
// failed attempts are asked again in JSON mode.
extern const openai::ChatProvider kLocalSlm;

// The local row's client; `api_key` is ignored.
class LocalSlmScorer final : public openai::ChatScorer {
 public:
  explicit LocalSlmScorer(scoring::ProviderTimeouts timeouts = {}) : ChatScorer(kLocalSlm, timeouts) {}
};

}  // namespace dadid::daemon::model::local_slm
