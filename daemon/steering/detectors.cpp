#include "daemon/steering/detectors.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "dadid_json/utf8.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/model/scoring.hpp"
#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/gates.hpp"
#include "daemon/steering/held_index.hpp"

namespace dadid::daemon::steering::detectors {

namespace {

using turns::DerivedTurn;

// A session ended when it holds a stop event.
bool ended(Turns turns) {
  return std::ranges::any_of(turns, [](const DerivedTurn& t) { return t.role == "other"; });
}

constexpr std::array<std::string_view, 9> kDecisionMarkers = {
    "out of scope", "instead of", "not now", "drop the", "skip the", "defer", "let's not", "park that", "leave that"};
constexpr std::array<std::string_view, 8> kCreepMarkers = {
    "also", "one more thing", "while you're at it", "while we're at it", "additionally", "on top of that", "as well",
    "plus"};

bool is_user(const DerivedTurn& t) { return t.role == "user"; }

SteeringSignal signal(SignalKind kind, Severity severity, std::int64_t turn, std::string detail) {
  return SteeringSignal{kind, severity, turn, std::move(detail)};
}

bool starts_or_follows_space(std::string_view text, std::string_view word) {
  if (text.starts_with(word)) return true;
  for (std::size_t pos = text.find(word, 1); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    if (text[pos - 1] == ' ') return true;
  }
  return false;
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

bool is_spiral_correction(std::string_view summary) {
  const std::string lower = text::lower(unicode::trim_white_space(summary));
  const std::string_view text = lower;
  if (text.starts_with("no")) {
    if (text.size() == 2) return true;
    const auto step = json::decode_utf8(text, 2);
    if (step.length == 0 || !is_alphabetic(step.code_point)) return true;
  }
  constexpr std::array<std::string_view, 4> kWords = {"wrong", "instead", "revert", "undo"};
  return std::ranges::any_of(kWords, [&](auto w) { return starts_or_follows_space(text, w); });
}

}  // namespace

std::optional<SteeringSignal> detect_vague_opener(Turns turns) {
  return prepared::vague_opener(turns, prepared::human_prompts(turns));
}

std::vector<SteeringSignal> detect_prompt_duplication(Turns turns) {
  std::vector<SteeringSignal> out;
  std::optional<std::string_view> previous;
  for (const auto& t : turns) {
    if (!is_user(t)) continue;
    const std::string_view trimmed = unicode::trim_white_space(t.summary);
    if (previous && !trimmed.empty() && *previous == trimmed) {
      out.push_back(signal(SignalKind::kPromptDuplication, Severity::kAdvisory, t.seq,
                           "The same instruction was sent twice in a row \xE2\x80\x94 the first one did not land."));
    }
    previous = trimmed;
  }
  return out;
}

std::vector<SteeringSignal> detect_correction_spiral(Turns turns) {
  std::vector<SteeringSignal> out;
  int counter = 0;
  for (const auto& t : turns) {
    if (!is_user(t) || !is_spiral_correction(t.summary)) {
      counter = 0;
      continue;
    }
    if (counter == 2) {
      out.push_back(signal(SignalKind::kCorrectionSpiral, Severity::kAttention, t.seq,
                           "Three corrections in a row with no work between them \xE2\x80\x94 the correction itself is "
                           "not landing."));
      counter = 3;
    } else if (counter < 3) {
      ++counter;
    }
  }
  return out;
}

std::vector<SteeringSignal> detect_handed_off_decisions(Turns turns) {
  constexpr std::array<std::string_view, 5> kPhrases = {"decide for me", "you choose", "you decide",
                                                        "whatever you think", "up to you"};
  std::vector<SteeringSignal> out;
  for (const auto& t : turns) {
    if (!is_user(t)) continue;
    const std::string lower = text::lower(t.summary);
    if (std::ranges::any_of(kPhrases, [&](auto p) { return lower.find(p) != std::string::npos; })) {
      out.push_back(signal(SignalKind::kHandedOffDecision, Severity::kAttention, t.seq,
                           "You handed the decision to the agent \xE2\x80\x94 state the trade-off you care about, then let "
                           "it execute."));
    }
  }
  return out;
}

namespace files {

std::vector<SteeringSignal> detect_file_thrash(Turns turns) {
  std::vector<SteeringSignal> out;
  std::unordered_map<std::string, std::uint64_t> touches;
  for (const auto& t : turns) {
    std::set<std::string_view> in_turn;
    for (const auto& path : t.files_touched) {
      if (unicode::trim_white_space(path).empty() || !in_turn.insert(path).second) continue;
      auto& count = touches[path];
      ++count;
      if (count == 3) {
        out.push_back(signal(SignalKind::kFileThrash, Severity::kAdvisory, t.seq,
                             fmt::format("{} was touched {} times in this session \xE2\x80\x94 the third touch is here.",
                                         path, 3)));
      }
    }
  }
  return out;
}

}  // namespace files

namespace constraints {

std::vector<SteeringSignal> detect_repeated_constraint(Turns turns) {
  const auto prompts = prepared::human_prompts(turns);
  return prepared::repeated_constraint(prepared::clauses_of(prompts));
}

std::vector<SteeringSignal> detect_constraint_missing_scaffold(Turns turns) {
  const auto prompts = prepared::human_prompts(turns);
  const auto clauses = prepared::clauses_of(prompts);
  if (std::ranges::all_of(clauses, [](const auto& c) { return c.clauses.empty(); })) return {};
  return prepared::constraint_missing_scaffold(clauses, HeldIndex(turns));
}

bool is_held_after(Turns turns, std::int64_t seq) {
  std::size_t later = 0;
  bool holds = false;
  for (const auto& t : turns) {
    if (t.seq <= seq) continue;
    ++later;
    if (!holds) holds = HeldIndex::holds(t);
  }
  return later < 2 || holds;
}

}  // namespace constraints

namespace errors {

namespace {

bool is_file_line_word(std::string_view word) {
  const auto strip = [](char c) { return c == '(' || c == ')' || c == ',' || c == '"' || c == '\''; };
  while (!word.empty() && strip(word.front())) word.remove_prefix(1);
  while (!word.empty() && strip(word.back())) word.remove_suffix(1);
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view before = word.substr(0, colon);
  if (before.find('.') == std::string_view::npos && before.find('/') == std::string_view::npos) return false;
  std::string_view after = word.substr(colon + 1);
  after = after.substr(0, after.find(':'));
  return !after.empty() && std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_trace_line(std::string_view trimmed) {
  const std::string lower = text::lower(trimmed);
  constexpr std::array<std::string_view, 6> kMarks = {"traceback (most recent call last)", "panicked at",
                                                      "stack trace",  "caused by:",
                                                      "exception in thread", "unhandled rejection"};
  if (std::ranges::any_of(kMarks, [&](auto m) { return lower.find(m) != std::string::npos; })) return true;
  if (lower.starts_with("at ") || lower.starts_with("error[") || lower.starts_with("file \"")) return true;
  return std::ranges::any_of(text::words(lower), is_file_line_word);
}

}  // namespace

bool is_pasted_error(std::string_view text) {
  bool trace = false;
  std::size_t other_words = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string_view trimmed = unicode::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (is_trace_line(trimmed)) {
      trace = true;
    } else {
      other_words += text::words(trimmed).size();
    }
  }
  return trace && other_words < 6;
}

std::vector<SteeringSignal> detect_error_dump(Turns turns) {
  return prepared::error_dump(prepared::human_prompts(turns));
}

}  // namespace errors

namespace session_end {

bool contains_marker(std::string_view text, std::span<const std::string_view> markers) {
  const std::string lower = text::lower(unicode::trim_white_space(text));
  return std::ranges::any_of(markers, [&](std::string_view m) {
    return lower.starts_with(m) || lower.find(std::string(" ").append(m)) != std::string::npos;
  });
}

std::optional<SteeringSignal> detect_scope_creep(Turns turns) {
  return prepared::scope_creep(turns, prepared::human_prompts(turns));
}

std::optional<SteeringSignal> detect_abandoned_session(Turns turns) {
  if (!ended(turns)) return std::nullopt;
  const auto run = std::find_if(turns.rbegin(), turns.rend(), [](const DerivedTurn& t) {
    return t.exit_code.has_value() || t.test_passed.has_value();
  });
  if (run == turns.rend()) return std::nullopt;
  const bool failed = run->test_passed == false || (run->exit_code && *run->exit_code != 0);
  if (!failed) return std::nullopt;
  const bool only_stops_after =
      std::all_of(turns.rbegin(), run, [](const DerivedTurn& t) { return t.role == "other"; });
  if (!only_stops_after) return std::nullopt;
  return signal(SignalKind::kAbandonedSession, Severity::kAdvisory, run->seq,
                "The session ended on a run that did not pass, with nothing after it.");
}

}  // namespace session_end

namespace prepared {

std::vector<const DerivedTurn*> human_prompts(Turns turns) {
  std::vector<const DerivedTurn*> out;
  for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
    if (c.authorship == protocol::Authorship::kHuman) out.push_back(c.turn);
  }
  return out;
}

std::vector<PromptClauses> clauses_of(HumanPrompts prompts) {
  std::vector<PromptClauses> out;
  out.reserve(prompts.size());
  for (const auto* p : prompts) out.push_back({p->seq, text::constraint_clauses(p->summary)});
  return out;
}

std::optional<SteeringSignal> vague_opener(Turns turns, HumanPrompts prompts) {
  if (prompts.empty()) return std::nullopt;
  const std::string& opener = prompts.front()->summary;
  if (text::has_constraint(opener)) return std::nullopt;
  const auto first = std::ranges::find_if(turns, [&](const DerivedTurn& t) { return t.summary == opener; });
  return signal(SignalKind::kVagueOpener, Severity::kAdvisory, first->seq,
                "The opening prompt set no constraint \xE2\x80\x94 no scope limit, target, or acceptance criterion.");
}

std::vector<SteeringSignal> repeated_constraint(std::span<const PromptClauses> clauses) {
  struct Run {
    std::string_view wording;
    std::uint64_t count = 0;
  };
  std::vector<SteeringSignal> out;
  std::unordered_map<std::string_view, Run> runs;
  for (const auto& prompt : clauses) {
    for (const auto& clause : prompt.clauses) {
      auto [it, fresh] = runs.try_emplace(clause.key, Run{clause.wording, 0});
      ++it->second.count;
      if (it->second.count == 3) {
        out.push_back(signal(SignalKind::kRepeatedConstraint, Severity::kAttention, prompt.seq,
                             fmt::format("You have stated the same constraint in {} turns: \"{}\".", 3,
                                         text::quote(it->second.wording))));
      }
    }
  }
  return out;
}

std::vector<SteeringSignal> constraint_missing_scaffold(std::span<const PromptClauses> clauses, const HeldIndex& held) {
  struct Stated {
    std::int64_t seq = 0;
    std::string_view wording;
    std::uint64_t count = 0;
  };
  std::map<std::string_view, Stated> stated;  // byte order of the keys
  for (const auto& prompt : clauses) {
    for (const auto& clause : prompt.clauses) {
      auto [it, fresh] = stated.try_emplace(clause.key, Stated{prompt.seq, clause.wording, 0});
      ++it->second.count;
    }
  }
  std::vector<SteeringSignal> out;
  for (const auto& [key, s] : stated) {
    if (s.count != 1 || held.held_after(s.seq)) continue;
    out.push_back(signal(SignalKind::kConstraintMissingScaffold, Severity::kAdvisory, s.seq,
                         fmt::format("You stated \"{}\" once and nothing in this session holds it \xE2\x80\x94 no check ran "
                                     "and no test or rule captured it.",
                                     text::quote(s.wording))));
  }
  std::ranges::stable_sort(out, {}, &SteeringSignal::turn);
  return out;
}

std::vector<SteeringSignal> error_dump(HumanPrompts prompts) {
  std::vector<SteeringSignal> out;
  for (const auto* prompt : prompts) {
    if (!errors::is_pasted_error(prompt->summary)) continue;
    out.push_back(signal(SignalKind::kErrorDump, Severity::kAdvisory, prompt->seq,
                         "A stack trace was pasted with no reading of it \xE2\x80\x94 what you think it means is the part "
                         "the agent cannot recover."));
  }
  return out;
}

std::optional<SteeringSignal> scope_creep(Turns turns, HumanPrompts prompts) {
  if (!ended(turns)) return std::nullopt;
  if (std::ranges::any_of(prompts, [](const DerivedTurn* p) {
        return session_end::contains_marker(p->summary, kDecisionMarkers);
      })) {
    return std::nullopt;
  }
  std::size_t additions = 0;
  std::int64_t last = 0;
  for (std::size_t i = 1; i < prompts.size(); ++i) {
    if (!session_end::contains_marker(prompts[i]->summary, kCreepMarkers)) continue;
    ++additions;
    last = prompts[i]->seq;
  }
  if (additions < 3) return std::nullopt;
  return signal(SignalKind::kScopeCreep, Severity::kAdvisory, last,
                fmt::format("The task grew {} times after the opening ask, with no decision recorded about what to "
                            "drop.",
                            additions));
}

}  // namespace prepared

}  // namespace dadid::daemon::steering::detectors
