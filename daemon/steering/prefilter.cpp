/*
 * Settles a session in two passes: the first reads the authorship already on the user turns, and
 * only if some turn is not marked as machine-written does the second classify the prompts and put
 * the human ones through `turn_skip`.
 */
#include "daemon/steering/prefilter.hpp"

#include <algorithm>

#include "daemon/base/unicode.hpp"
#include "daemon/model/scoring.hpp"

namespace dadid::daemon::prefilter {

using protocol::Authorship;

std::string_view wire_name(SessionSkip skip) {
  return skip == SessionSkip::kAllMachineInjected ? "all_machine_injected" : "no_judgeable_steering";
}

std::optional<TurnSkip> turn_skip(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (unicode::count_chars(trimmed) < 2) return TurnSkip::kTooShort;
  if (trimmed.size() < kPasteBytes) return std::nullopt;
  // Newlines plus one: 39 line breaks in the trimmed text make 40 lines, a paste.
  const auto lines = static_cast<std::size_t>(std::ranges::count(trimmed, '\n')) + 1;
  if (lines < kPasteLines) return std::nullopt;
  return TurnSkip::kLongPaste;
}

std::optional<SessionSkip> session_skip(std::span<const turns::DerivedTurn> turns) {
  bool any_prompt = false;
  bool all_machine = true;
  for (const auto& t : turns) {
    if (t.role != "user") continue;
    any_prompt = true;
    // A turn with no authorship counts as not machine, leaving the decision to the classification
    // below.
    const bool machine = t.authorship && (*t.authorship == Authorship::kLoop || *t.authorship == Authorship::kAgent ||
                                          *t.authorship == Authorship::kTemplate);
    if (!machine) {
      all_machine = false;
      break;
    }
  }
  if (!any_prompt) return std::nullopt;
  if (all_machine) return SessionSkip::kAllMachineInjected;
  bool any_human = false;
  for (const auto& p : model::scoring::classified_prompt_turns(turns)) {
    if (p.authorship != Authorship::kHuman) continue;
    any_human = true;
    // One judgeable human prompt keeps the whole session.
    if (!turn_skip(p.turn->summary)) return std::nullopt;
  }
  // Without a human prompt, `kNoJudgeableSteering` would rest on no tested text.
  if (!any_human) return std::nullopt;
  return SessionSkip::kNoJudgeableSteering;
}

}  // namespace dadid::daemon::prefilter
