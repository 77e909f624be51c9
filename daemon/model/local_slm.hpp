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

class LocalSlmScorer final : public scoring::TurnScorer, public helm_judge::SessionJudge {
 public:
  explicit LocalSlmScorer(scoring::ProviderTimeouts timeouts = {}) : timeouts_(timeouts) {}

  // `api_key` is ignored.
  Result<std::vector<store::TurnScore>> score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                    std::string_view api_key,
                                                    std::span<const TurnInput> turns) const override;
  Result<protocol::ItemVerdicts> judge_session(const ModelHttpClient& client, std::string_view base_url,
                                               std::string_view api_key,
                                               std::span<const TurnInput> turns) const override;
  std::string_view default_base_url() const override { return kLocalDefaultBaseUrl; }
  std::string_view provider_id() const override { return LOCAL_PROVIDER_LABEL; }
  std::string_view judge_model() const override { return LOCAL_MODEL_NAME; }

  // The JSON-mode judging attempt alone; `first` is what the caller sees when
  // this attempt cannot be sent, answers other than 200 or cannot be read.
  Result<protocol::ItemVerdicts> judge_via_json(const ModelHttpClient& client, std::string_view base_url,
                                                std::span<const TurnInput> turns, DaemonError first) const;

 private:
  scoring::ProviderTimeouts timeouts_;
};

}  // namespace dadid::daemon::model::local_slm
