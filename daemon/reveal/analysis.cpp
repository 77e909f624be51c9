/*
 * Condenses stored prompts, actions, decisions and turn scores into one retrospective and
 * describes its JSON form. The work has two steps: analyze_history() needs only prompts and
 * actions, and with_judged() then fills in scores and decisions; analyze() chains them. The list
 * builders share a pattern: collect from the rows, sort, then cut to a fixed limit. Prompts are
 * expected oldest first, and actions with each session's rows together in time order, since
 * nothing here sorts the input.
 */
#include "daemon/reveal/analysis.hpp"

#include <algorithm>
#include <map>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::reveal::analysis {
namespace {

// These tables fix the JSON key of each member, which can differ from the C++ name: score_sum is
// written as "scoreSum". Changing a string changes the format that readers see.
constexpr auto kCorpus = json::record<Corpus>("Corpus", json::required("sessions", &Corpus::sessions),
                                              json::required("prompts", &Corpus::prompts),
                                              json::required("actions", &Corpus::actions));
constexpr auto kHelm =
    json::record<Helm>("Helm", json::required("scored", &Helm::scored), json::required("scoreSum", &Helm::score_sum));
constexpr auto kArea = json::record<Area>("Area", json::required("area", &Area::area),
                                          json::required("touches", &Area::touches),
                                          json::required("sessions", &Area::sessions),
                                          json::required("checkedSessions", &Area::checked_sessions));
constexpr auto kOccurrence = json::record<Occurrence>("Occurrence", json::required("sessionId", &Occurrence::session_id),
                                                      json::required("repo", &Occurrence::repo),
                                                      json::required("at", &Occurrence::at));
constexpr auto kCorrection = json::record<Correction>("Correction", json::required("count", &Correction::count),
                                                      json::required("quote", &Correction::quote),
                                                      json::required("occurrences", &Correction::occurrences));
constexpr auto kDecided = json::record<Decided>("Decided", json::required("id", &Decided::id),
                                                json::required("claim", &Decided::claim),
                                                json::required("constraint", &Decided::constraint),
                                                json::required("at", &Decided::at));
constexpr auto kRun = json::record<Run>("Run", json::required("sessionId", &Run::session_id),
                                        json::required("actions", &Run::actions),
                                        json::required("startedAt", &Run::started_at));
constexpr auto kAttention = json::record<Attention>("Attention",
                                                    json::required("unwatchedRuns", &Attention::unwatched_runs),
                                                    json::required("totalRuns", &Attention::total_runs),
                                                    json::required("longest", &Attention::longest));
constexpr auto kAnalysis = json::record<Analysis>(
    "Analysis", json::required("corpus", &Analysis::corpus), json::required("helm", &Analysis::helm),
    json::required("checkpoints", &Analysis::checkpoints), json::required("corrections", &Analysis::corrections),
    json::required("decisions", &Analysis::decisions), json::required("attention", &Analysis::attention));

// Action rows of this kind are the developer's prompts. They end a run and are left out of the
// action count.
constexpr std::string_view kTaskPrompt = "task_prompt";

// The size check matters: resize() alone would pad a shorter list with empty items. Call it after
// sorting, as it keeps whatever comes first.
template <class T>
void keep_first(std::vector<T>& items, std::size_t n) {
  if (items.size() > n) items.resize(n);
}

// The file with its leading "./" and then "/" removed; the area is the text
// before the first "/", "(root)" without one.
std::string_view area_of_file(std::string_view file) {
  // "./src/a.cpp" and "/src/a.cpp" both give "src", and "README.md" gives "(root)". The result is
  // a view into the argument or a literal, so it must not outlive the path.
  file = trim_unicode(file);
  while (file.starts_with("./")) file.remove_prefix(2);
  while (file.starts_with('/')) file.remove_prefix(1);
  // Nothing is left of a blank path, "./" or "/". The empty result tells the caller to skip the
  // file.
  if (file.empty()) return {};
  const auto slash = file.find('/');
  return slash == std::string_view::npos ? std::string_view("(root)") : file.substr(0, slash);
}

std::vector<Area> checkpoint_areas(const std::vector<history::ActionRow>& actions) {
  // Sessions with at least one test or command result, wherever it falls in the session. A check
  // therefore counts for every area the session touched, not just the one tested.
  std::unordered_set<std::string_view> checked;
  for (const auto& a : actions) {
    if (a.kind == "test_result" || a.kind == "command_result") checked.insert(a.session_id);
  }
  struct Tally {
    std::uint64_t touches = 0;
    std::unordered_set<std::string_view> sessions;
  };
  // Keys and session ids are views into `actions`, so no strings are copied while counting. Names
  // are copied only when the results are built.
  std::unordered_map<std::string_view, Tally> areas;
  for (const auto& a : actions) {
    for (const auto& file : a.files) {
      const auto area = area_of_file(file);
      if (area.empty()) continue;
      auto& tally = areas[area];
      // Each file counts as a touch but a session counts once: an action in s1 on src/a and src/b
      // plus one in s2 on src/a gives "src" 3 touches and 2 sessions.
      ++tally.touches;
      tally.sessions.insert(a.session_id);
    }
  }
  std::vector<Area> out;
  out.reserve(areas.size());
  for (const auto& [name, tally] : areas) {
    const auto checked_sessions = static_cast<std::uint64_t>(
        std::ranges::count_if(tally.sessions, [&](std::string_view s) { return checked.contains(s); }));
    out.push_back(Area{std::string(name), tally.touches, tally.sessions.size(), checked_sessions});
  }
  // Ties fall back to the name, so the hash map's order never shows in the result.
  std::ranges::sort(out, [](const Area& a, const Area& b) {
    return a.touches != b.touches ? a.touches > b.touches : a.area < b.area;
  });
  keep_first(out, kMaxAreas);
  return out;
}

std::vector<Correction> corrections_of(const std::vector<history::PromptRow>& prompts) {
  // Prompt indexes per key, oldest first; keys in order of first appearance.
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    std::string key = correction_key(prompts[i].text);
    if (!key.empty()) groups[std::move(key)].push_back(i);
  }
  std::vector<Correction> out;
  for (const auto& [key, members] : groups) {
    if (members.size() < kCorrectionRepeats) continue;
    Correction c;
    c.count = members.size();
    // Members were added in input order, so the last is the newest prompt and its wording becomes
    // the quote.
    c.quote = clip(prompts[members.back()].text);
    // Walks back from the newest and stops at three, while `count` keeps the full number: seven
    // repeats give a count of 7 and the last three occurrences.
    for (auto it = members.rbegin(); it != members.rend() && c.occurrences.size() < kCorrectionRepeats; ++it) {
      const auto& p = prompts[*it];
      c.occurrences.push_back(Occurrence{p.session_id, p.repo, p.observed_at});
    }
    out.push_back(std::move(c));
  }
  std::ranges::sort(out, [](const Correction& a, const Correction& b) {
    return a.count != b.count ? a.count > b.count : a.quote < b.quote;
  });
  keep_first(out, kMaxCorrections);
  return out;
}

std::vector<Decided> decided_of(const std::vector<history::DecisionRow>& decisions) {
  std::vector<Decided> out;
  for (const auto& d : decisions) {
    // A decision needs a claim and a reasoning to be shown. A reasoning that is set but empty
    // still passes.
    if (d.claim.empty() || !d.reasoning) continue;
    out.push_back(Decided{d.id, clip(d.claim), clip(*d.reasoning), d.created_at});
  }
  // Newest first. The timestamps are compared as text, which follows time as long as they share
  // one format.
  std::ranges::stable_sort(out, [](const Decided& a, const Decided& b) { return a.at != b.at ? a.at > b.at : a.id < b.id; });
  keep_first(out, kMaxDecided);
  return out;
}

// A run is an unbroken series of actions in one session with no prompt between them. Prompt, edit,
// edit, prompt, edit in s1 and then an edit in s2 give runs of 2, 1 and 1. Rows of two sessions
// mixed together would be split into many short runs.
Attention attention_of(const std::vector<history::ActionRow>& actions) {
  std::vector<Run> runs;
  // True while the last run can still grow. It also guards runs.back(), which would be invalid on
  // an empty list.
  bool open = false;
  const history::ActionRow* previous = nullptr;
  for (const auto& a : actions) {
    if (previous != nullptr && previous->session_id != a.session_id) open = false;
    previous = &a;
    if (a.kind == kTaskPrompt) {
      open = false;
    } else if (open) {
      ++runs.back().actions;
    } else {
      runs.push_back(Run{a.session_id, 1, a.observed_at});
      open = true;
    }
  }
  Attention out;
  // Both totals are taken before the list is cut, so they cover all runs and not just the longest
  // five.
  out.total_runs = runs.size();
  // The limit is inclusive: a run of 10 actions counts as unwatched, one of 9 does not.
  out.unwatched_runs =
      static_cast<std::uint64_t>(std::ranges::count_if(runs, [](const Run& r) { return r.actions >= kUnwatchedRunActions; }));
  std::ranges::stable_sort(runs, [](const Run& a, const Run& b) {
    if (a.actions != b.actions) return a.actions > b.actions;
    return std::tie(a.started_at, a.session_id) < std::tie(b.started_at, b.session_id);
  });
  keep_first(runs, kMaxRuns);
  out.longest = std::move(runs);
  return out;
}

// Saturates instead of overflowing on hostile stored scores.
std::int64_t score_sum(const std::vector<std::int64_t>& scores) {
  std::int64_t sum = 0;
  for (const auto s : scores) {
    // On overflow the builtin stores the wrapped sum, so it is replaced by the limit on the side
    // of `s`. Later scores still apply: at the maximum, a following -5 gives the maximum minus 5.
    if (__builtin_add_overflow(sum, s, &sum)) {
      sum = s > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
  }
  return sum;
}

}  // namespace

DADID_JSON_RECORD_IMPL(Corpus, kCorpus)
DADID_JSON_RECORD_IMPL(Helm, kHelm)
DADID_JSON_RECORD_IMPL(Area, kArea)
DADID_JSON_RECORD_IMPL(Occurrence, kOccurrence)
DADID_JSON_RECORD_IMPL(Correction, kCorrection)
DADID_JSON_RECORD_IMPL(Decided, kDecided)
DADID_JSON_RECORD_IMPL(Run, kRun)
DADID_JSON_RECORD_IMPL(Attention, kAttention)
DADID_JSON_RECORD_IMPL(Analysis, kAnalysis)

std::string clip(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  // White space is only remembered here and written before the next visible character. Leading and
  // trailing runs thus vanish by themselves: "  a \n b " becomes "a b".
  bool blank = false;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t begin, std::size_t end) {
    if (unicode::is_white_space(cp)) {
      blank = true;
      return;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed.append(text.substr(begin, end - begin));
  });
  // Counts characters, not bytes, so text in any script gets the same length and no character is
  // cut in half.
  if (unicode::count_chars(collapsed) <= kClipChars) return collapsed;
  // One place is reserved for the ellipsis: 241 characters become 239 plus "…", 240 in all, or
  // fewer if the cut leaves a blank at the end.
  std::string out(unicode::trim_white_space(unicode::first_chars(collapsed, kClipChars - 1)));
  out += "\u2026";
  return out;
}

// Prompts that differ only in case, punctuation or spacing share a key: "No, don't!" and "no don
// t" both give "no don t".
std::string correction_key(std::string_view text) {
  std::string key;
  for (const auto word : unicode::split_alphanumeric(text)) {
    if (!key.empty()) key += ' ';
    key += unicode::to_lower(word);
  }
  return key;
}

Analysis analyze_history(const std::vector<history::PromptRow>& prompts,
                         const std::vector<history::ActionRow>& actions) {
  Analysis out;
  // Sessions are counted from prompts alone, so one that has actions but no prompt is not
  // included.
  std::unordered_set<std::string_view> sessions;
  for (const auto& p : prompts) sessions.insert(p.session_id);
  out.corpus = Corpus{sessions.size(), prompts.size(),
                      static_cast<std::uint64_t>(
                          std::ranges::count_if(actions, [](const history::ActionRow& a) { return a.kind != kTaskPrompt; }))};
  out.checkpoints = checkpoint_areas(actions);
  out.corrections = corrections_of(prompts);
  out.attention = attention_of(actions);
  return out;
}

// Replaces the scores and decisions in the given history and leaves the rest as it was, so one
// history can be judged again with newer data. Without scores the helm is 0 scored and sum 0.
Analysis with_judged(Analysis history, const std::vector<history::DecisionRow>& decisions,
                     const std::vector<std::int64_t>& turn_scores) {
  history.helm = Helm{turn_scores.size(), score_sum(turn_scores)};
  history.decisions = decided_of(decisions);
  return history;
}

Analysis analyze(const std::vector<history::PromptRow>& prompts, const std::vector<history::ActionRow>& actions,
                 const std::vector<history::DecisionRow>& decisions, const std::vector<std::int64_t>& turn_scores) {
  return with_judged(analyze_history(prompts, actions), decisions, turn_scores);
}

}  // namespace dadid::daemon::reveal::analysis
