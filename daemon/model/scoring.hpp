#pragma once

// Which turns of a session are prompts typed by the developer, and which turns
// go to a model for turn scoring and for session judging. Every engine counts
// human prompts through these functions, so they all count alike.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dadid_json/error.hpp"
#include "dadid_protocol/authorship.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/turn_score.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::model {
class ModelHttpClient;
}  // namespace dadid::daemon::model

namespace dadid::daemon::model::scoring {

// The scoring window: this many newest authored human turns.
inline constexpr std::size_t kScoreWindowHumanTurns = 18;
// The judging window: at most this many turns in all, of which at most
// kScoreWindowHumanTurns are authored human turns.
inline constexpr std::size_t kJudgeWindowTurns = 25;

// One turn as the scoring code sees it: an owned copy of a derived turn.
struct TurnInput {
  std::int64_t seq = 0;
  // The turn's role text: "user", "assistant", "tool" or "other".
  std::string kind;
  std::string summary;
  protocol::Authorship authorship = protocol::Authorship::kUnknown;

  static TurnInput from_turn(const turns::DerivedTurn& turn);

  friend bool operator==(const TurnInput&, const TurnInput&) = default;
};

// A prompt turn with its authorship ("unknown" when the turn has none). Points
// into the list it was classified from.
struct ClassifiedPromptTurn {
  const turns::DerivedTurn* turn = nullptr;
  protocol::Authorship authorship = protocol::Authorship::kUnknown;
};

// The host-injected opener texts, in file order; loaded once per process.
std::span<const std::string> harness_injected_openers();

// True when the prompt (leading white space ignored) starts with a
// host-injected opener, or is an image placeholder as a whole turn.
bool is_authored_by_harness(std::string_view text);

// The "user" turns in order, each row repeating its predecessor (same summary,
// next seq) left out.
std::vector<ClassifiedPromptTurn> classified_prompt_turns(std::span<const turns::DerivedTurn> turns);

// The same choice made one turn at a time, for turns read as a stream: it
// keeps the last "user" turn's summary and seq, nothing more.
class PromptTurnClassifier {
 public:
  // The authorship of a "user" turn that does not repeat its predecessor;
  // none for any other turn.
  std::optional<protocol::Authorship> classify(const turns::DerivedTurn& turn);

 private:
  bool has_previous_ = false;
  std::string previous_summary_;
  std::int64_t previous_seq_ = 0;
};
std::size_t authored_human_turn_count(std::span<const turns::DerivedTurn> turns);
std::vector<std::string> authored_human_prompts(std::span<const turns::DerivedTurn> turns);

// The "user" turns of human authorship, repeated rows left out, in order.
std::vector<const TurnInput*> authored_human_turns(std::span<const TurnInput> turns);
// The newest kScoreWindowHumanTurns authored human turns, in input order.
std::vector<TurnInput> select_scoreable_turns(std::span<const TurnInput> turns);
// The judging window, by ascending seq.
std::vector<TurnInput> select_judge_turns(std::span<const TurnInput> turns);
// The scores whose seq belongs to one of `turns`, in their given order.
std::vector<store::TurnScore> retain_scoreable(std::span<const TurnInput> turns,
                                               std::span<const store::TurnScore> scores);

// ---------------------------------------------------------------- the turn-scoring contract

// The label a turn carries in the model prompts: for a "user" turn the word of
// its authorship ("user", "scripted", "agent_prompt", "harness_template",
// "unattributed"), for any other turn its kind.
std::string_view authorship_label(protocol::Authorship authorship);
std::string_view turn_label(const TurnInput& turn);

// The system text of every scoring request, whatever the provider.
extern const std::string_view SCORE_TURNS_SYSTEM_PROMPT;
inline constexpr std::string_view SCORE_TURNS_TOOL_NAME = "record_turn_scores";
inline constexpr std::string_view SCORE_TURNS_TOOL_DESCRIPTION = "Record the Human-at-the-Helm score for every turn.";
// Output budget of every scoring request.
inline constexpr std::int64_t SCORE_TURNS_MAX_TOKENS = 8192;
// Every provider scores at most this many turns per request (the newest).
inline constexpr std::size_t kScoringTurnLimit = 25;

// The newest kScoringTurnLimit of `turns`, in order.
std::span<const TurnInput> scoring_request_window(std::span<const TurnInput> turns);

// The user message of every scoring request.
std::string render_turns_prompt(std::span<const TurnInput> turns);

// The scoring tool's input schema, built anew on each call.
nlohmann::json score_tool_input_schema();

// The model's answer through the scoring tool.
struct ScoreEntry {
  std::int64_t seq = 0;
  std::int64_t score = 0;  // any value; clamped when mapped
  std::string reason;
  friend bool operator==(const ScoreEntry&, const ScoreEntry&) = default;
};
struct ScoreToolInput {
  std::vector<ScoreEntry> scores;
  friend bool operator==(const ScoreToolInput&, const ScoreToolInput&) = default;
};

// From a function call's arguments text (nothing but white space after it) or
// from a tool block's input value.
std::expected<ScoreToolInput, json::DecodeError> read_score_tool_input(std::string_view text);
std::expected<ScoreToolInput, json::DecodeError> read_score_tool_input(const nlohmann::json& value);

// One TurnScore per entry, in the model's order, each score held to 0..100.
std::vector<store::TurnScore> scores_from_tool_input(const ScoreToolInput& input);

// Per-request time-outs of the provider clients (connect, send and the whole
// answer). Tests shorten them.
struct ProviderTimeouts {
  std::chrono::milliseconds score{90'000};
  std::chrono::milliseconds judge{120'000};
  // The local model server's JSON-mode judging attempt.
  std::chrono::milliseconds judge_json{90'000};
};

// Scores the turns of one session through one provider. Implementations are
// stateless; a call is one blocking exchange (two for the local server) and
// nothing is retried.
class TurnScorer {
 public:
  virtual ~TurnScorer() = default;
  // `api_key` is empty for local-slm; `turns` in seq order.
  virtual Result<std::vector<store::TurnScore>> score_turns(const ModelHttpClient& client, std::string_view base_url,
                                                            std::string_view api_key,
                                                            std::span<const TurnInput> turns) const = 0;
  virtual std::string_view default_base_url() const = 0;
  virtual std::string_view provider_id() const = 0;
};

}  // namespace dadid::daemon::model::scoring
