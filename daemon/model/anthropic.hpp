#pragma once

// The Anthropic Messages client: turn scoring, session judging and the
// request body and decoding of memory extraction. Every call forces the model
// to answer through one named tool; the answer is the input of the first
// tool_use block of that name.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/reader.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/helm_judge.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/store/turn_score.hpp"

namespace dadid::daemon::model::anthropic {

using scoring::TurnInput;

inline constexpr std::string_view kMessagesPath = "/v1/messages";
// Sent when scoring and judging.
inline constexpr std::string_view kHaikuModel = "claude-haiku-4-5-20251001";
// Sent when extracting memory.
inline constexpr std::string_view kExtractionModel = "claude-opus-4-8";
inline constexpr std::int64_t kExtractionMaxTokens = 2048;
inline constexpr std::chrono::milliseconds kExtractionTimeout{120'000};
inline constexpr std::string_view kExtractionToolName = "record_session_memory";
inline constexpr std::string_view kExtractionToolDescription =
    "Record the structured memory extracted from the session summaries.";
extern const std::string_view EXTRACTION_SYSTEM_PROMPT;

// A Messages answer. Unlisted members are skipped, a member given twice is
// refused; a block is told apart by its required "type".
struct ResponseBlock {
  bool tool_use = false;  // "type": "tool_use"; every other type keeps nothing
  std::string name;
  nlohmann::json input;
};
struct MessagesResponse {
  std::vector<ResponseBlock> content;
  std::optional<std::string> stop_reason;
};
std::expected<MessagesResponse, json::DecodeError> read_messages_response(std::string_view body);

// The tool input of a memory extraction.
struct ExtractedFields {
  std::optional<std::string> problem;
  std::optional<std::string> working_approach;
  std::vector<std::string> failed_approaches;
  std::optional<std::string> outcome;
  std::vector<std::string> conventions;
  std::optional<std::string> rationale;
  friend bool operator==(const ExtractedFields&, const ExtractedFields&) = default;
};

// A list the model may give as one string or as an array of strings: a
// non-blank string is a one-element list (untrimmed), a blank one an empty
// list; anything else fails with "data did not match any variant of untagged
// enum StringOrSeq".
struct StringOrSeq {
  static bool read(json::Reader& r, std::vector<std::string>& v);
};

nlohmann::json score_turns_request_body(std::span<const TurnInput> turns);
nlohmann::json extraction_request_body(std::string_view prompt);

Result<std::vector<store::TurnScore>> decode_turn_scores(std::string_view body);
Result<ExtractedFields> decode_extracted_fields(std::string_view body);

// The exchange shared by the three calls: POST base_url + "/v1/messages" with
// the key and version headers. `prefix` leads the messages ("anthropic
// score", "anthropic helm judge", "anthropic extract").
Result<std::string> post_messages(const ModelHttpClient& client, std::string_view base_url, std::string_view api_key,
                                  const nlohmann::json& body, std::chrono::milliseconds timeout,
                                  std::string_view prefix);

class AnthropicScorer final : public scoring::TurnScorer, public helm_judge::SessionJudge {
 public:
  explicit AnthropicScorer(scoring::ProviderTimeouts timeouts = {}) : timeouts_(timeouts) {}

  Result<std::vector<store::TurnScore>> score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                    std::string_view api_key,
                                                    std::span<const TurnInput> turns) const override;
  Result<protocol::ItemVerdicts> judge_session(const ModelHttpClient& client, std::string_view base_url,
                                               std::string_view api_key,
                                               std::span<const TurnInput> turns) const override;
  std::string_view default_base_url() const override;
  std::string_view provider_id() const override { return "anthropic"; }
  std::string_view judge_model() const override { return kHaikuModel; }

 private:
  scoring::ProviderTimeouts timeouts_;
};

}  // namespace dadid::daemon::model::anthropic
