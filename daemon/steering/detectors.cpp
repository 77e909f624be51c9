/*
 * Turns the turns of one session into steering findings. Each detect_ function is a thin loop that
 * feeds turns or human prompts, in session order, to a fold, which holds the counters and builds
 * the signals; reading a whole session and reading it turn by turn therefore follow the same
 * rules. Some folds append a signal the moment a threshold is reached, while those with finish()
 * or missing_scaffold() can judge only once the last turn is in. The text predicates between them
 * decide what counts as a correction, a pasted error or a marker.
 */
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

// Markers must be lower case, since contains_marker lowers only the text. The end of a marker is
// not checked, so "defer" also matches "deferred".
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
  // Position 0 was ruled out above, so the search starts at 1 and text[pos - 1] always exists.
  for (std::size_t pos = text.find(word, 1); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    if (text[pos - 1] == ' ') return true;
  }
  return false;
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

bool is_spiral_correction(std::string_view summary) {
  const std::string lower = text::lower(unicode::trim_white_space(summary));
  const std::string_view text = lower;
  // "no" counts only when no letter follows: "no, the other one" is a correction, "now run it" and
  // "note this" are not. Bytes that do not decode also end the word.
  if (text.starts_with("no")) {
    if (text.size() == 2) return true;
    const auto step = json::decode_utf8(text, 2);
    if (step.length == 0 || !is_alphabetic(step.code_point)) return true;
  }
  constexpr std::array<std::string_view, 4> kWords = {"wrong", "instead", "revert", "undo"};
  // These may stand at the start or after a space: "that is wrong" matches through the space
  // before "wrong".
  return std::ranges::any_of(kWords, [&](auto w) { return starts_or_follows_space(text, w); });
}

// The authored human prompts of a whole session, in order.
std::vector<const DerivedTurn*> human_prompts(Turns turns) {
  std::vector<const DerivedTurn*> out;
  for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
    if (c.authorship == protocol::Authorship::kHuman) out.push_back(c.turn);
  }
  return out;
}

}  // namespace

std::optional<SteeringSignal> detect_vague_opener(Turns turns) {
  folds::VagueOpener fold;
  model::scoring::PromptTurnClassifier classifier;
  for (const auto& t : turns) fold.add(t, classifier.classify(t) == protocol::Authorship::kHuman);
  // The fold keeps hashes and positions, not summaries, so the real comparison happens here.
  // Position i is an index into turns because every turn was added, in order.
  return fold.finish([&](std::size_t i, std::string_view opener) { return turns[i].summary == opener; });
}

std::vector<SteeringSignal> detect_prompt_duplication(Turns turns) {
  folds::PromptDuplication fold;
  for (const auto& t : turns) fold.add(t);
  // signals is a member of a local, which return would copy without the move.
  return std::move(fold.signals);
}

std::vector<SteeringSignal> detect_correction_spiral(Turns turns) {
  folds::CorrectionSpiral fold;
  for (const auto& t : turns) fold.add(t);
  return std::move(fold.signals);
}

std::vector<SteeringSignal> detect_handed_off_decisions(Turns turns) {
  folds::HandedOffDecisions fold;
  for (const auto& t : turns) fold.add(t);
  return std::move(fold.signals);
}

namespace files {

std::vector<SteeringSignal> detect_file_thrash(Turns turns) {
  folds::FileThrash fold;
  for (const auto& t : turns) fold.add(t);
  return std::move(fold.signals);
}

}  // namespace files

namespace constraints {

std::vector<SteeringSignal> detect_repeated_constraint(Turns turns) {
  folds::Constraints fold;
  for (const auto* p : human_prompts(turns)) fold.add_prompt(*p);
  return std::move(fold.repeated);
}

std::vector<SteeringSignal> detect_constraint_missing_scaffold(Turns turns) {
  folds::Constraints fold;
  for (const auto* p : human_prompts(turns)) fold.add_prompt(*p);
  // With no constraint stated there is nothing to look up, so the index over all turns is not
  // built.
  if (!fold.any()) return {};
  return fold.missing_scaffold(HeldIndex(turns));
}

bool is_held_after(Turns turns, std::int64_t seq) {
  std::size_t later = 0;
  bool holds = false;
  for (const auto& t : turns) {
    // The turn that states the constraint, and those before it, cannot hold it.
    if (t.seq <= seq) continue;
    ++later;
    // Once one turn holds, the rest are only counted.
    if (!holds) holds = HeldIndex::holds(t);
  }
  // With zero or one later turn the session had hardly any chance to hold the constraint, so it
  // passes as held and raises nothing.
  return later < 2 || holds;
}

}  // namespace constraints

namespace errors {

namespace {

bool is_file_line_word(std::string_view word) {
  const auto strip = [](char c) { return c == '(' || c == ')' || c == ',' || c == '"' || c == '\''; };
  while (!word.empty() && strip(word.front())) word.remove_prefix(1);
  while (!word.empty() && strip(word.back())) word.remove_suffix(1);
  // Traced: "(src/main.rs:12:5)," is stripped to "src/main.rs:12:5"; the part before the first
  // colon has a dot, and the part after it is cut at the next colon to "12", so it matches.
  // "10:30" fails because "10" has neither dot nor slash.
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view before = word.substr(0, colon);
  if (before.find('.') == std::string_view::npos && before.find('/') == std::string_view::npos) return false;
  std::string_view after = word.substr(colon + 1);
  after = after.substr(0, after.find(':'));
  // all_of is true for an empty range, so "main.rs:" needs the separate empty check to be
  // rejected.
  return !after.empty() && std::ranges::all_of(after, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_trace_line(std::string_view trimmed) {
  const std::string lower = text::lower(trimmed);
  constexpr std::array<std::string_view, 6> kMarks = {"traceback (most recent call last)", "panicked at",
                                                      "stack trace",  "caused by:",
                                                      "exception in thread", "unhandled rejection"};
  if (std::ranges::any_of(kMarks, [&](auto m) { return lower.find(m) != std::string::npos; })) return true;
  // These prefixes count only at the start of the line, which is why the caller trims the
  // indentation of stack frames first.
  if (lower.starts_with("at ") || lower.starts_with("error[") || lower.starts_with("file \"")) return true;
  return std::ranges::any_of(text::words(lower), is_file_line_word);
}

}  // namespace

bool is_pasted_error(std::string_view text) {
  bool trace = false;
  std::size_t other_words = 0;
  std::size_t start = 0;
  // start may equal the size, which gives one last empty line; start = end + 1 then passes the
  // size and ends the loop. Empty text takes a single pass and returns false.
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
      // Words on trace lines are not counted, so a long trace does not look like the writer's own
      // text.
      other_words += text::words(trimmed).size();
    }
  }
  // A trace with "why does this happen?" has four other words and is a bare dump; six or more
  // count as a reading of the error.
  return trace && other_words < 6;
}

std::vector<SteeringSignal> detect_error_dump(Turns turns) {
  folds::ErrorDump fold;
  for (const auto* p : human_prompts(turns)) fold.add_prompt(*p);
  return std::move(fold.signals);
}

}  // namespace errors

namespace session_end {

bool contains_marker(std::string_view text, std::span<const std::string_view> markers) {
  const std::string lower = text::lower(unicode::trim_white_space(text));
  return std::ranges::any_of(markers, [&](std::string_view m) {
    // Asking for a space in front keeps "plus" from matching inside "surplus". A marker right
    // after a line feed does not match.
    return lower.starts_with(m) || lower.find(std::string(" ").append(m)) != std::string::npos;
  });
}

std::optional<SteeringSignal> detect_scope_creep(Turns turns) {
  folds::ScopeCreep fold;
  model::scoring::PromptTurnClassifier classifier;
  for (const auto& t : turns) {
    fold.add(t);
    // The classifier is given every turn in order, not just the likely prompts, and its verdict
    // decides who also reaches add_prompt.
    if (classifier.classify(t) == protocol::Authorship::kHuman) fold.add_prompt(t);
  }
  return fold.finish();
}

std::optional<SteeringSignal> detect_abandoned_session(Turns turns) {
  folds::AbandonedSession fold;
  for (const auto& t : turns) fold.add(t);
  return fold.finish();
}

}  // namespace session_end

namespace folds {

void VagueOpener::add(const DerivedTurn& turn, bool human_prompt) {
  // Counted before the early return, so the position equals the number of turns added earlier.
  const std::size_t position = position_++;
  if (opener_) return;
  const std::size_t hash = std::hash<std::string_view>{}(turn.summary);
  // Turns before the first human prompt are remembered by hash only, as the opener's text is not
  // known yet.
  if (!human_prompt) {
    earlier_.push_back({hash, position, turn.seq});
    return;
  }
  opener_ = turn.summary;
  opener_seq_ = turn.seq;
  // An opener that sets a constraint raises nothing; otherwise only the
  // earlier turns that may share its summary matter.
  if (text::has_constraint(*opener_)) {
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<Earlier>().swap(earlier_);
    return;
  }
  // Equal hashes do not prove equal text, so the survivors are still checked through `same` in
  // finish.
  std::erase_if(earlier_, [&](const Earlier& e) { return e.hash != hash; });
}

std::optional<SteeringSignal> VagueOpener::finish(const SameAsOpener& same) const {
  if (!opener_ || text::has_constraint(*opener_)) return std::nullopt;
  // The opener's own turn is the fallback. If a non-human turn with seq 3 carries the same summary
  // as the opener with seq 5, the finding points at 3.
  std::int64_t seq = opener_seq_;
  for (const auto& e : earlier_) {
    if (!same(e.position, *opener_)) continue;
    seq = e.seq;
    break;
  }
  return signal(SignalKind::kVagueOpener, Severity::kAdvisory, seq,
                "The opening prompt set no constraint \xE2\x80\x94 no scope limit, target, or acceptance criterion.");
}

void PromptDuplication::add(const DerivedTurn& t) {
  if (!is_user(t)) return;
  const std::string_view trimmed = unicode::trim_white_space(t.summary);
  // previous_ is the last user turn, so turns of other roles in between do not break the pair.
  // Three equal prompts give two signals, and two blank ones give none.
  if (previous_ && !trimmed.empty() && *previous_ == trimmed) {
    signals.push_back(signal(SignalKind::kPromptDuplication, Severity::kAdvisory, t.seq,
                             "The same instruction was sent twice in a row \xE2\x80\x94 the first one did not land."));
  }
  // Stored even when blank, so an empty user turn between two equal prompts separates them.
  if (previous_) previous_->assign(trimmed);
  else previous_.emplace(trimmed);
}

void CorrectionSpiral::add(const DerivedTurn& t) {
  if (!is_user(t) || !is_spiral_correction(t.summary)) {
    // Any other turn, a user turn without a correction included, breaks the run.
    counter_ = 0;
    return;
  }
  // The counter goes 0, 1, 2 and the third correction raises the signal. It then rests at 3, so a
  // fourth or fifth in the same run adds nothing until a reset.
  if (counter_ == 2) {
    signals.push_back(signal(SignalKind::kCorrectionSpiral, Severity::kAttention, t.seq,
                             "Three corrections in a row with no work between them \xE2\x80\x94 the correction itself is "
                             "not landing."));
    counter_ = 3;
  } else if (counter_ < 3) {
    ++counter_;
  }
}

void HandedOffDecisions::add(const DerivedTurn& t) {
  constexpr std::array<std::string_view, 5> kPhrases = {"decide for me", "you choose", "you decide",
                                                        "whatever you think", "up to you"};
  if (!is_user(t)) return;
  const std::string lower = text::lower(t.summary);
  // The phrase may stand anywhere in the text, and a turn that holds several still gives one
  // signal.
  if (std::ranges::any_of(kPhrases, [&](auto p) { return lower.find(p) != std::string::npos; })) {
    signals.push_back(signal(SignalKind::kHandedOffDecision, Severity::kAttention, t.seq,
                             "You handed the decision to the agent \xE2\x80\x94 state the trade-off you care about, then "
                             "let it execute."));
  }
}

void FileThrash::add(const DerivedTurn& t) {
  std::set<std::string_view> in_turn;
  for (const auto& path : t.files_touched) {
    // Blank paths are skipped, and a path listed twice in one turn counts as one touch. The views
    // in in_turn point into t.files_touched and live only for this call.
    if (unicode::trim_white_space(path).empty() || !in_turn.insert(path).second) continue;
    auto& count = touches_[path];
    ++count;
    // Equality, not >=, so a file is reported once, at its third touch.
    if (count == 3) {
      signals.push_back(signal(SignalKind::kFileThrash, Severity::kAdvisory, t.seq,
                               fmt::format("{} was touched {} times in this session \xE2\x80\x94 the third touch is here.",
                                           path, 3)));
    }
  }
}

void Constraints::add_prompt(const DerivedTurn& prompt) {
  for (auto& clause : text::constraint_clauses(prompt.summary)) {
    auto it = stated_.find(clause.key);
    // Key and wording are moved only when the key is new; later prompts raise the count but leave
    // the first prompt's seq and wording in place.
    if (it == stated_.end()) it = stated_.emplace(std::move(clause.key), Stated{prompt.seq, std::move(clause.wording), 0}).first;
    ++it->second.count;
    // constraint_clauses gives each key once per prompt, so this counts prompts, not mentions.
    // Equality makes the third the only one reported.
    if (it->second.count == 3) {
      repeated.push_back(signal(SignalKind::kRepeatedConstraint, Severity::kAttention, prompt.seq,
                                fmt::format("You have stated the same constraint in {} turns: \"{}\".", 3,
                                            text::quote(it->second.wording))));
    }
  }
}

std::vector<SteeringSignal> Constraints::missing_scaffold(const HeldIndex& held) const {
  std::vector<SteeringSignal> out;
  for (const auto& [key, s] : stated_) {
    // Constraints stated more than once are left out here; the repeated findings deal with those.
    if (s.count != 1 || held.held_after(s.seq)) continue;
    out.push_back(signal(SignalKind::kConstraintMissingScaffold, Severity::kAdvisory, s.seq,
                         fmt::format("You stated \"{}\" once and nothing in this session holds it \xE2\x80\x94 no check ran "
                                     "and no test or rule captured it.",
                                     text::quote(s.wording))));
  }
  // The map yields key order. The stable sort puts findings in turn order and keeps key order for
  // constraints from the same prompt.
  std::ranges::stable_sort(out, {}, &SteeringSignal::turn);
  return out;
}

void ErrorDump::add_prompt(const DerivedTurn& prompt) {
  if (!errors::is_pasted_error(prompt.summary)) return;
  signals.push_back(signal(SignalKind::kErrorDump, Severity::kAdvisory, prompt.seq,
                           "A stack trace was pasted with no reading of it \xE2\x80\x94 what you think it means is the part "
                           "the agent cannot recover."));
}

void ScopeCreep::add(const DerivedTurn& turn) {
  if (turn.role == "other") ended_ = true;
}

void ScopeCreep::add_prompt(const DerivedTurn& prompt) {
  // One decision marker in any prompt, the opener included, silences the finding for the whole
  // session.
  if (!decided_ && session_end::contains_marker(prompt.summary, kDecisionMarkers)) decided_ = true;
  // The opening ask is never an addition.
  if (prompts_++ > 0 && session_end::contains_marker(prompt.summary, kCreepMarkers)) {
    ++additions_;
    last_ = prompt.seq;
  }
}

std::optional<SteeringSignal> ScopeCreep::finish() const {
  if (!ended_ || decided_ || additions_ < 3) return std::nullopt;
  return signal(SignalKind::kScopeCreep, Severity::kAdvisory, last_,
                fmt::format("The task grew {} times after the opening ask, with no decision recorded about what to "
                            "drop.",
                            additions_));
}

void AbandonedSession::add(const DerivedTurn& t) {
  if (t.role == "other") ended_ = true;
  // Tested before the role, so a turn with role "other" that carries a result still counts as a
  // run.
  if (t.exit_code.has_value() || t.test_passed.has_value()) {
    last_run_ = t.seq;
    // An empty test_passed does not equal false, so only a known failure counts. A non-zero exit
    // code marks the run failed even if test_passed is true.
    last_run_failed_ = t.test_passed == false || (t.exit_code && *t.exit_code != 0);
    // Each run starts the watch afresh. A later turn that is neither a run nor "other" clears the
    // flag, so work after a failed run suppresses the finding.
    only_stops_after_ = true;
  } else if (t.role != "other") {
    only_stops_after_ = false;
  }
}

std::optional<SteeringSignal> AbandonedSession::finish() const {
  if (!ended_ || !last_run_ || !last_run_failed_ || !only_stops_after_) return std::nullopt;
  return signal(SignalKind::kAbandonedSession, Severity::kAdvisory, *last_run_,
                "The session ended on a run that did not pass, with nothing after it.");
}

}  // namespace folds

}  // namespace dadid::daemon::steering::detectors
