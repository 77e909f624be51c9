#include "daemon/steering/patterns.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "daemon/base/unicode.hpp"

namespace dadid::daemon::patterns {

namespace {

constexpr std::size_t kMaxChars = 200;
// Roughly how many postings counted cost one comparison of two prompts.
constexpr std::size_t kPostingsPerCompare = 64;
constexpr std::array<std::string_view, 6> kInjectedMarkers = {
    "[image", "[request interrupted", "[pasted", "is already loaded above", "base directory for this skill",
    "a session-scoped stop hook is now active"};
constexpr std::array<std::string_view, 4> kFillerPrefixes = {"please ", "just ", "so, ", "so "};
constexpr std::array<std::string_view, 10> kQuestionOpeners = {"how is", "how's", "how do", "how are", "how far",
                                                               "how did", "is it", "is the", "are we", "are the"};
constexpr std::array<std::string_view, 20> kWorkReports = {
    "ran",     "fixed",   "added",   "tried",   "moved",   "merged",  "pushed",   "tested",  "opened",   "closed",
    "created", "deleted", "changed", "updated", "removed", "checked", "renamed", "deployed", "reverted", "committed"};
constexpr std::array<std::string_view, 12> kHandOffs = {"proceed",  "decide for me", "you choose", "go for it",
                                                        "do it",    "i agree with everything", "continue",
                                                        "go ahead", "yes", "ok", "okay", "what's next"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view s) {
  const auto t = unicode::trim_white_space(s);
  // trim_white_space trims both ends; keep the original start.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Prompts are mostly ASCII, where the Unicode rules reduce to these; the
// detector runs over hundreds of prompts per posted prompt.
std::string lower_text(std::string_view text) {
  if (!is_ascii(text)) return unicode::to_lower(text);
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Without leading and trailing White_Space (in ASCII: tab to carriage return
// and the space).
std::string_view trim(std::string_view text) {
  if (!is_ascii(text)) return unicode::trim_white_space(text);
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t char_count(std::string_view text) { return is_ascii(text) ? text.size() : unicode::count_chars(text); }

bool codifiable_with(std::string_view text, const TokenSet& tokens);

}  // namespace

TokenSet token_set(std::string_view text) {
  TokenSet out;
  if (is_ascii(text)) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !ascii_alnum(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && ascii_alnum(text[j])) ++j;
      if (j > i) {
        std::string word(text.substr(i, j - i));
        for (auto& c : word) c = ascii_lower(c);
        out.insert(std::move(word));
      }
      i = j;
    }
    return out;
  }
  for (auto piece : unicode::split_alphanumeric(text)) out.insert(unicode::to_lower(piece));
  return out;
}

bool is_codifiable(std::string_view text) { return codifiable_with(text, token_set(text)); }

namespace {

bool codifiable_with(std::string_view text, const TokenSet& tokens) {
  if (char_count(text) > kMaxChars) return false;
  if (tokens.size() < 3) return false;
  const std::string lower = lower_text(text);
  std::string_view s = lower;
  if (s.starts_with("[")) return false;
  for (auto marker : kInjectedMarkers) {
    if (s.find(marker) != std::string_view::npos) return false;
  }
  for (auto prefix : kFillerPrefixes) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  if (trim_end(s).ends_with("?")) return false;
  for (auto opener : kQuestionOpeners) {
    if (s.starts_with(opener)) return false;
  }
  if (s.starts_with("i ")) {
    std::string_view rest = s.substr(2);
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    const auto word = rest.substr(0, end);
    if (std::find(kWorkReports.begin(), kWorkReports.end(), word) != kWorkReports.end()) return false;
  }
  for (auto phrase : kHandOffs) {
    if (s.starts_with(phrase)) return false;
  }
  return true;
}

constexpr bool similar_enough(std::size_t both, std::size_t a, std::size_t b) {
  const std::size_t either = a + b - both;
  const double jaccard = static_cast<double>(both) / static_cast<double>(either);
  if (jaccard >= 0.6) return true;
  return static_cast<double>(both) / static_cast<double>(std::min(a, b)) >= 0.8;
}

// The fewest shared words with which `similar_enough` holds (both measures
// rise with them); one more than the smaller set when there are none.
constexpr std::size_t work_out_min_shared(std::size_t a, std::size_t b) {
  const std::size_t most = std::min(a, b);
  for (std::size_t both = 1; both <= most; ++both) {
    if (similar_enough(both, a, b)) return both;
  }
  return most + 1;
}

// The same for the set sizes of most prompts, worked out while compiling.
constexpr std::size_t kMinSharedTable = 48;
constexpr auto kMinShared = [] {
  std::array<std::array<std::uint8_t, kMinSharedTable>, kMinSharedTable> table{};
  for (std::size_t a = 0; a < kMinSharedTable; ++a) {
    for (std::size_t b = 0; b < kMinSharedTable; ++b) {
      table[a][b] = static_cast<std::uint8_t>(work_out_min_shared(a, b));
    }
  }
  return table;
}();

std::size_t min_shared(std::size_t a, std::size_t b) {
  return a < kMinSharedTable && b < kMinSharedTable ? kMinShared[a][b] : work_out_min_shared(a, b);
}

bool same_sets(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return false;
  std::size_t both = 0;
  for (const auto& t : a) both += b.count(t);
  return similar_enough(both, a.size(), b.size());
}

// The words two prompts share: a merge over (hash, word), so the words are
// compared only where the hashes agree.
std::size_t shared_words(const AnalysedPrompt& a, const AnalysedPrompt& b) {
  std::size_t both = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  const std::size_t na = a.token_hashes.size();
  const std::size_t nb = b.token_hashes.size();
  while (i < na && j < nb) {
    if (a.token_hashes[i] < b.token_hashes[j]) {
      ++i;
    } else if (b.token_hashes[j] < a.token_hashes[i]) {
      ++j;
    } else {
      const int c = a.words[i].compare(b.words[j]);
      if (c == 0) {
        ++both;
        ++i;
        ++j;
      } else if (c < 0) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  return both;
}

// The same test as `same_sets` on the two prompts' word sets.
bool same_prompts(const AnalysedPrompt& a, const AnalysedPrompt& b) {
  if (a.words.empty() || b.words.empty()) return false;
  return shared_words(a, b) >= min_shared(a.words.size(), b.words.size());
}

// Hashes of words to the groups whose first member has such a word, so that
// a prompt is compared only with groups it could belong to. Open addressing
// over hashes that are already well mixed.
class GroupIndex {
 public:
  void add(std::uint32_t group, const AnalysedPrompt& first) {
    for (const auto h : first.token_hashes) lists_[slot(h)].push_back(group);
  }

  // Takes the groups numbered `keep` and up out of the lists of `first`'s
  // hashes (one of them had it as first member): lists ascend, so they are
  // at the ends.
  void drop_from(std::uint32_t keep, const AnalysedPrompt& first) {
    for (const auto h : first.token_hashes) {
      auto* l = find(h);
      while (l && !l->empty() && l->back() >= keep) l->pop_back();
    }
  }

  // The groups, ascending, of each of `p`'s word hashes (once per hash, a
  // repeated hash as often as it occurs): a group turns up at least as often
  // as the words it shares with `p` (a hash collision only adds).
  void lists_of(const AnalysedPrompt& p, std::vector<const std::vector<std::uint32_t>*>& out) const {
    out.clear();
    for (const auto h : p.token_hashes) {
      if (const auto* l = find(h)) out.push_back(l);
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  const std::vector<std::uint32_t>* find(std::size_t h) const {
    if (keys_.empty()) return nullptr;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (lists_of_[i] == kEmpty) return nullptr;
      if (keys_[i] == h) return &lists_[lists_of_[i]];
    }
  }
  std::vector<std::uint32_t>* find(std::size_t h) {
    return const_cast<std::vector<std::uint32_t>*>(std::as_const(*this).find(h));
  }

  std::size_t slot(std::size_t h) {
    if ((lists_.size() + 1) * 2 > keys_.size()) grow();
    std::size_t i = h & mask_;
    for (; lists_of_[i] != kEmpty; i = (i + 1) & mask_) {
      if (keys_[i] == h) return lists_of_[i];
    }
    keys_[i] = h;
    lists_of_[i] = static_cast<std::uint32_t>(lists_.size());
    lists_.emplace_back();
    return lists_of_[i];
  }

  void grow() {
    const std::size_t size = keys_.empty() ? 256 : keys_.size() * 2;
    std::vector<std::size_t> keys(size);
    std::vector<std::uint32_t> lists_of(size, kEmpty);
    mask_ = size - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (lists_of_[k] == kEmpty) continue;
      std::size_t i = keys_[k] & mask_;
      while (lists_of[i] != kEmpty) i = (i + 1) & mask_;
      keys[i] = keys_[k];
      lists_of[i] = lists_of_[k];
    }
    keys_ = std::move(keys);
    lists_of_ = std::move(lists_of);
  }

  std::vector<std::size_t> keys_;
  std::vector<std::uint32_t> lists_of_;
  std::vector<std::vector<std::uint32_t>> lists_;
  std::size_t mask_ = 0;
};

// The groups so far of the prompts seen in order, and the answer they make.
// A prompt joins the first group, in the order they were made, whose first
// member says the same. Only groups whose counted hash matches could reach
// the thresholds (both measures rise with the shared words) are compared; a
// group sharing no word is never looked at. Each group keeps what the answer
// needs of its members as they join, so that a later prompt costs only its
// own step and the memo can take steps back.
class Grouping {
 public:
  // What one prompt's joining changed, to take it back.
  struct Undo {
    std::uint32_t group = 0;
    bool new_session = false;
    const AnalysedPrompt* member = nullptr;
    const AnalysedPrompt* best = nullptr;
    const std::string* last_seen = nullptr;
    const std::string* last_session = nullptr;
  };

  void add(const AnalysedPrompt* p, std::vector<Undo>* undo) {
    if (!p->codifiable) return;
    const auto g = home_of(*p);
    Group& group = groups_[g];
    if (undo) undo->push_back({g, false, p, group.best, group.last_seen, group.last_session});
    ++group.members;
    if (!group.best || p->trimmed_chars < group.best->trimmed_chars ||
        (p->trimmed_chars == group.best->trimmed_chars && p->trimmed() < group.best->trimmed())) {
      group.best = p;
    }
    // Members of one session mostly come one after another.
    const std::string& session = p->source.session_id;
    if (!group.last_session || session != *group.last_session) {
      const auto at = std::lower_bound(group.sessions.begin(), group.sessions.end(), std::string_view(session));
      if (at == group.sessions.end() || *at != session) {
        group.sessions.insert(at, session);
        if (undo) undo->back().new_session = true;
      }
      group.last_session = &session;
    }
    if (!p->source.at.empty() && (!group.last_seen || p->source.at > *group.last_seen)) {
      group.last_seen = &p->source.at;
    }
  }

  std::size_t group_count() const { return groups_.size(); }

  // Back to where the grouping stood with `groups` groups and `undo_size`
  // steps in `undo`.
  void roll_back(std::size_t groups, std::vector<Undo>& undo, std::size_t undo_size) {
    while (undo.size() > undo_size) {
      const Undo u = undo.back();
      undo.pop_back();
      if (u.group >= groups) continue;  // dropped below
      Group& group = groups_[u.group];
      --group.members;
      group.best = u.best;
      group.last_seen = u.last_seen;
      group.last_session = u.last_session;
      if (u.new_session) {
        const std::string_view session = u.member->source.session_id;
        group.sessions.erase(std::lower_bound(group.sessions.begin(), group.sessions.end(), session));
      }
    }
    for (std::size_t g = groups; g < groups_.size(); ++g) {
      index_.drop_from(static_cast<std::uint32_t>(groups), *groups_[g].first);
    }
    groups_.resize(groups);
    counts_.resize(groups);
    first_sizes_.resize(groups);
  }

  // The groups of at least three, most seen first (then by text), each named
  // by its shortest member.
  std::vector<RepeatedInstruction> repeated() const {
    std::vector<RepeatedInstruction> out;
    for (const auto& g : groups_) {
      if (g.members < kMinOccurrences) continue;
      RepeatedInstruction r;
      r.text = std::string(g.best->trimmed());
      if (g.last_seen) r.last_seen = *g.last_seen;
      r.occurrences = g.members;
      r.sessions = g.sessions.size();
      out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const RepeatedInstruction& a, const RepeatedInstruction& b) {
      if (a.occurrences != b.occurrences) return a.occurrences > b.occurrences;
      return a.text < b.text;
    });
    return out;
  }

 private:
  struct Group {
    const AnalysedPrompt* first = nullptr;
    std::uint64_t members = 0;
    // The member naming the group: the fewest characters, then the smaller
    // text, then the earliest.
    const AnalysedPrompt* best = nullptr;
    const std::string* last_seen = nullptr;
    const std::string* last_session = nullptr;
    std::vector<std::string_view> sessions;  // distinct, ascending
  };

  std::uint32_t home_of(const AnalysedPrompt& p) {
    index_.lists_of(p, lists_);
    std::size_t postings = 0;
    for (const auto* l : lists_) postings += l->size();
    // The first groups are compared straight away, as many as cost about
    // what counting the postings would: a prompt mostly joins an early group.
    const std::size_t scanned = std::min(groups_.size(), postings / kPostingsPerCompare);
    for (std::size_t g = 0; g < scanned; ++g) {
      if (same_prompts(p, *groups_[g].first)) return static_cast<std::uint32_t>(g);
    }
    touched_.clear();
    for (const auto* l : lists_) {
      const auto from = std::lower_bound(l->begin(), l->end(), static_cast<std::uint32_t>(scanned));
      for (auto it = from; it != l->end(); ++it) {
        if (counts_[*it]++ == 0) touched_.push_back(*it);
      }
    }
    maybe_.clear();
    const std::size_t a = p.words.size();
    for (const auto g : touched_) {
      if (counts_[g] >= min_shared(a, first_sizes_[g])) maybe_.push_back(g);
      counts_[g] = 0;
    }
    std::sort(maybe_.begin(), maybe_.end());
    for (const auto g : maybe_) {
      if (same_prompts(p, *groups_[g].first)) return g;
    }
    const auto g = static_cast<std::uint32_t>(groups_.size());
    groups_.push_back(Group{&p});
    counts_.push_back(0);
    first_sizes_.push_back(p.words.size());
    index_.add(g, p);
    return g;
  }

  std::vector<Group> groups_;
  GroupIndex index_;
  std::vector<std::uint32_t> counts_;
  std::vector<std::size_t> first_sizes_;  // the first members' words, by group
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> maybe_;
  std::vector<const std::vector<std::uint32_t>*> lists_;
};

}  // namespace

bool is_same_instruction(const TokenSet& a, std::string_view other) { return same_sets(a, token_set(other)); }

std::optional<TokenSet> restating_words(std::string_view prompt) {
  const auto trimmed = unicode::trim_white_space(prompt);
  auto tokens = token_set(trimmed);
  if (!codifiable_with(trimmed, tokens)) return std::nullopt;
  return tokens;
}

bool too_long_for_rule(std::string_view text) { return char_count(trim(text)) > kMaxChars; }

AnalysedPrompt analyse_prompt(PromptSource source) {
  AnalysedPrompt a;
  a.source = std::move(source);
  const auto trimmed = trim(a.source.text);
  a.trimmed_offset = static_cast<std::size_t>(trimmed.data() - a.source.text.data());
  a.trimmed_size = trimmed.size();
  a.trimmed_chars = char_count(trimmed);
  auto tokens = token_set(trimmed);
  a.codifiable = codifiable_with(trimmed, tokens);
  std::vector<std::pair<std::size_t, std::string>> keyed;
  keyed.reserve(tokens.size());
  while (!tokens.empty()) {
    auto word = std::move(tokens.extract(tokens.begin()).value());
    const auto h = std::hash<std::string>{}(word);
    keyed.emplace_back(h, std::move(word));
  }
  std::sort(keyed.begin(), keyed.end());
  a.token_hashes.reserve(keyed.size());
  a.words.reserve(keyed.size());
  for (auto& [h, w] : keyed) {
    a.token_hashes.push_back(h);
    a.words.push_back(std::move(w));
  }
  return a;
}

std::vector<RepeatedInstruction> detect_repeated_instructions(const std::vector<PromptSource>& sources) {
  std::vector<AnalysedPrompt> analysed;
  analysed.reserve(sources.size());
  for (const auto& src : sources) analysed.push_back(analyse_prompt(src));
  std::vector<const AnalysedPrompt*> order;
  order.reserve(analysed.size());
  for (const auto& a : analysed) order.push_back(&a);
  return detect_repeated_instructions(order);
}

std::vector<RepeatedInstruction> detect_repeated_instructions(std::span<const AnalysedPrompt* const> prompts) {
  Grouping grouping;
  for (const AnalysedPrompt* p : prompts) grouping.add(p, nullptr);
  return grouping.repeated();
}

struct GroupingMemo::State {
  // A run the groups hold prompts of, with where the grouping stood before it.
  struct Seen {
    std::shared_ptr<const void> owner;
    std::vector<const AnalysedPrompt*> prompts;
    std::size_t groups_before = 0;
    std::size_t undo_before = 0;
  };
  std::vector<Seen> seen;
  Grouping grouping;
  std::vector<Grouping::Undo> undo;
  // The first prompt of the last run (kept alive by its owner in `seen`):
  // what the next call of the same session is likely to begin its last run with.
  const AnalysedPrompt* key = nullptr;
  std::uint64_t used_at = 0;
  bool in_use = false;

  std::vector<RepeatedInstruction> detect(std::span<const PromptRun> runs);
};

namespace {

const AnalysedPrompt* key_of(std::span<const PromptRun> runs) {
  return runs.empty() || runs.back().prompts.empty() ? nullptr : runs.back().prompts.front();
}

}  // namespace

std::vector<RepeatedInstruction> GroupingMemo::State::detect(std::span<const PromptRun> runs) {
  std::size_t same = 0;
  // A run without an owner is never taken for one seen before.
  while (same < runs.size() && same < seen.size() && runs[same].owner && seen[same].owner == runs[same].owner &&
         seen[same].prompts.size() == runs[same].prompts.size()) {
    ++same;
  }
  // The first run that differs keeps its groups when it holds the same
  // prompts as before and more after them: those are grouped as before.
  const bool grown = same < runs.size() && same < seen.size() && runs[same].owner &&
                     runs[same].prompts.size() >= seen[same].prompts.size() &&
                     std::equal(seen[same].prompts.begin(), seen[same].prompts.end(), runs[same].prompts.begin());
  const std::size_t kept = same + (grown ? 1 : 0);
  if (kept == 0) {
    // Nothing to keep: start afresh, which also forgets the words of prompts
    // no longer seen.
    grouping = Grouping();
    undo.clear();
    seen.clear();
  } else if (kept < seen.size()) {
    grouping.roll_back(seen[kept].groups_before, undo, seen[kept].undo_before);
    seen.resize(kept);
  }
  if (grown) {
    Seen& s = seen[same];
    const auto more = runs[same].prompts.subspan(s.prompts.size());
    for (const AnalysedPrompt* p : more) grouping.add(p, &undo);
    s.owner = runs[same].owner;
    s.prompts.insert(s.prompts.end(), more.begin(), more.end());
  }
  for (std::size_t i = kept; i < runs.size(); ++i) {
    seen.push_back({runs[i].owner, {runs[i].prompts.begin(), runs[i].prompts.end()}, grouping.group_count(),
                    undo.size()});
    for (const AnalysedPrompt* p : runs[i].prompts) grouping.add(p, &undo);
  }
  key = key_of(runs);
  return grouping.repeated();
}

GroupingMemo::GroupingMemo(std::size_t max_groupings) : max_groupings_(std::max<std::size_t>(max_groupings, 1)) {}
GroupingMemo::~GroupingMemo() = default;

std::vector<RepeatedInstruction> GroupingMemo::detect(std::span<const PromptRun> runs) {
  const AnalysedPrompt* key = key_of(runs);
  State* state = nullptr;
  {
    std::lock_guard lock(mutex_);
    State* oldest = nullptr;
    for (const auto& s : states_) {
      if (s->in_use) continue;
      if (key && s->key == key) {
        state = s.get();
        break;
      }
      if (!oldest || s->used_at < oldest->used_at) oldest = s.get();
    }
    // A session's first call gets a grouping of its own while there is room;
    // a call without a last prompt to know it by makes do with an old one.
    if (!state && (key || !oldest) && states_.size() < max_groupings_) {
      state = states_.emplace_back(std::make_unique<State>()).get();
    }
    if (!state) state = oldest;
    if (state) {
      state->in_use = true;
      state->used_at = ++calls_;
    }
  }
  if (!state) {
    // Every grouping is in use: work it out afresh rather than wait.
    std::size_t total = 0;
    for (const auto& r : runs) total += r.prompts.size();
    std::vector<const AnalysedPrompt*> order;
    order.reserve(total);
    for (const auto& r : runs) order.insert(order.end(), r.prompts.begin(), r.prompts.end());
    return detect_repeated_instructions(order);
  }
  struct Release {
    std::mutex& mutex;
    State& state;
    ~Release() {
      std::lock_guard lock(mutex);
      state.in_use = false;
    }
  } release{mutex_, *state};
  try {
    return state->detect(runs);
  } catch (...) {
    // Half grouped: the next call starts it afresh.
    state->seen.clear();
    state->key = nullptr;
    throw;
  }
}

}  // namespace dadid::daemon::patterns
