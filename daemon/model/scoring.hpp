#pragma once

// Which turns of a session are prompts typed by the developer, and which turns
// go to a model for turn scoring and for session judging. Every engine counts
// human prompts through these functions, so they all count alike.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/authorship.hpp"
#include "daemon/store/turn_score.hpp"
#include "daemon/turns/derived_turn.hpp"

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

}  // namespace dadid::daemon::model::scoring
