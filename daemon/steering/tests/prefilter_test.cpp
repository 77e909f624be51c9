// The scoring prefilter over prompt texts and derived turns.

#include <gtest/gtest.h>

#include "daemon/steering/prefilter.hpp"

namespace dadid::daemon::prefilter {
namespace {

using protocol::Authorship;

// Pins when the scoring prefilter drops a prompt or a whole session; an empty result means it is
// kept. One table runs single texts through turn_skip, with this helper building the multi-line
// pastes, and the other runs lists of derived turns through session_skip. Integer division can
// shorten the text: 7000 bytes over 39 lines gives 39 * 179 = 6981.
std::string lines_of(std::size_t bytes, std::size_t lines) {
  std::string out;
  const std::size_t per_line = bytes / lines;
  for (std::size_t i = 0; i < lines; ++i) {
    if (i > 0) out += '\n';
    out += std::string(per_line - (i > 0 ? 1 : 0), 'x');
  }
  return out;
}

// Length is judged in characters after trimming, so one four-byte emoji is too short and two pass.
// A long paste needs both size and line count: 7000 bytes on one line and 6000 bytes on 60 lines
// are both kept.
TEST(Prefilter, TurnSkip) {
  struct Case {
    std::string text;
    std::optional<TurnSkip> want;
  };
  const Case cases[] = {
      {"", TurnSkip::kTooShort},
      {" \t\n ", TurnSkip::kTooShort},
      {"k", TurnSkip::kTooShort},
      {"  k\u3000", TurnSkip::kTooShort},           // ideographic space is white space
      {"\xF0\x9F\x98\x80", TurnSkip::kTooShort},    // one emoji, four bytes
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", std::nullopt},
      {"ok", std::nullopt},
      {std::string(7000, 'x'), std::nullopt},       // long, one line
      {lines_of(7000, 39), std::nullopt},
      {lines_of(7000, 40), TurnSkip::kLongPaste},
      {lines_of(6000, 60), std::nullopt},           // many lines, but short
  };
  for (const auto& c : cases) EXPECT_EQ(turn_skip(c.text), c.want) << c.text.substr(0, 20);
}

turns::DerivedTurn turn(std::int64_t seq, std::string_view role, std::string summary,
                        std::optional<Authorship> authorship = std::nullopt) {
  turns::DerivedTurn t;
  t.seq = seq;
  t.role = role;
  t.summary = std::move(summary);
  t.authorship = authorship;
  return t;
}

// Machine authorship on every user prompt skips the session however careful the text, while a
// missing or unknown author keeps it even for "k". With human prompts present, one that turn_skip
// would keep is enough to keep the session; a loop's longer prompt does not count.
TEST(Prefilter, SessionSkip) {
  struct Case {
    const char* name;
    std::vector<turns::DerivedTurn> turns;
    std::optional<SessionSkip> want;
  };
  const std::vector<Case> cases = {
      {"no prompt", {turn(1, "assistant", "hi"), turn(2, "tool", "ls")}, std::nullopt},
      {"all machine-injected",
       {turn(1, "user", "a long and careful instruction", Authorship::kLoop), turn(2, "user", "x", Authorship::kAgent),
        turn(3, "user", "y", Authorship::kTemplate)},
       SessionSkip::kAllMachineInjected},
      {"unknown authorship is kept", {turn(1, "user", "k"), turn(2, "user", "z", Authorship::kUnknown)}, std::nullopt},
      {"a two-character human prompt is kept",
       {turn(1, "user", "k", Authorship::kHuman), turn(2, "user", "ok", Authorship::kHuman)},
       std::nullopt},
      {"only trivial human prompts",
       {turn(1, "user", "k", Authorship::kHuman), turn(2, "user", "", Authorship::kHuman),
        turn(3, "user", "run it all", Authorship::kLoop)},
       SessionSkip::kNoJudgeableSteering},
      {"only a paste", {turn(1, "user", lines_of(7000, 40), Authorship::kHuman)}, SessionSkip::kNoJudgeableSteering},
  };
  for (const auto& c : cases) EXPECT_EQ(session_skip(c.turns), c.want) << c.name;
  EXPECT_EQ(wire_name(SessionSkip::kAllMachineInjected), "all_machine_injected");
  EXPECT_EQ(wire_name(SessionSkip::kNoJudgeableSteering), "no_judgeable_steering");
}

}  // namespace
}  // namespace dadid::daemon::prefilter
